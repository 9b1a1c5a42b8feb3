#include "failure_report/report.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "console/stderr_writer.h"
#include "failure_report/fixed_text.h"
#include "os_file/os_file.h"

namespace fr {

namespace {

// Collects a report in a fixed buffer so that a report that fits goes out in
// one write; a longer one goes out piece by piece. Write errors are ignored:
// nothing more can be said about them. Nothing here touches the heap.
class ReportBuffer final : public BacktraceSink {
 public:
  explicit ReportBuffer(ConsoleApi& console) : console_(console) {}
  ReportBuffer(const ReportBuffer&) = delete;
  ReportBuffer& operator=(const ReportBuffer&) = delete;

  void append(std::string_view piece) {
    if (piece.size() > buffer_.size() - used_) {
      flush();
    }
    if (piece.size() > buffer_.size()) {
      (void)write_stderr(console_, piece);
      return;
    }
    std::memcpy(buffer_.data() + used_, piece.data(), piece.size());
    used_ += piece.size();
  }

  void line(std::string_view text) override {
    append(text);
    append("\n");
  }

  // Called explicitly, never from a destructor: a write may end the process.
  void flush() {
    const std::size_t used = std::exchange(used_, 0);
    if (used > 0) {
      (void)write_stderr(console_, std::string_view(buffer_.data(), used));
    }
  }

 private:
  ConsoleApi& console_;
  std::array<char, REPORT_BUFFER_BYTES> buffer_{};
  std::size_t used_ = 0;
};

BacktraceStyle read_backtrace_style(ProcessApi& process) {
  // Room for every value that means something, with the NUL after it.
  std::array<char16_t, 8> value{};
  const std::optional<std::size_t> length = process.environment_variable(BACKTRACE_VARIABLE, value);
  if (!length) {
    return BacktraceStyle::Off;
  }
  if (*length >= value.size()) {
    return BacktraceStyle::Short;
  }
  const std::u16string_view text(value.data(), *length);
  if (text == u"0") {
    return BacktraceStyle::Off;
  }
  return text == u"full" ? BacktraceStyle::Full : BacktraceStyle::Short;
}

using PositionText = std::array<char, 320>;

// The position as reports show it, composed without the heap.
std::string_view source_position_text(PositionText& buffer, const SourcePosition& where) {
  FixedText out(buffer);
  out.put(where.file_name());
  std::ranges::replace(out.written(), '/', '\\');
  out.put(":");
  out.put_decimal(where.line());
  out.put(":");
  out.put_decimal(where.column());
  return out.text();
}

}  // namespace

std::string report_source_position(const SourcePosition& where) {
  PositionText buffer{};
  return std::string(source_position_text(buffer, where));
}

void write_backtrace_part(Runtime& runtime, bool note_every_time) {
  if (!runtime.backtrace_style) {
    runtime.backtrace_style = read_backtrace_style(runtime.process);
  }
  if (*runtime.backtrace_style == BacktraceStyle::Off) {
    if (note_every_time || !runtime.backtrace_note_written) {
      runtime.backtrace_note_written = true;
      (void)write_stderr(runtime.console, BACKTRACE_NOTE);
    }
    return;
  }
  const bool full = *runtime.backtrace_style == BacktraceStyle::Full;
  ReportBuffer out(runtime.console);
  out.append("stack backtrace:\n");
  runtime.process.stack_backtrace(full, out);
  if (!full) {
    out.append(SHORT_BACKTRACE_NOTE);
  }
  out.flush();
}

void stop_with_report(Runtime& runtime, std::string_view message, SourcePosition where) {
  NumberDigits digits{};
  PositionText position{};
  {
    ReportBuffer out(runtime.console);
    out.append("\nthread '");
    out.append("main");
    out.append("' (");
    out.append(number_text(digits, runtime.process.current_thread_id()));
    out.append(") panicked at ");
    out.append(source_position_text(position, where));
    out.append(":\n");
    out.append(message);
    out.append("\n");
    out.flush();
  }
  write_backtrace_part(runtime, false);
  runtime.process.exit(FAILURE_EXIT_STATUS);
  // GCC does not carry [[noreturn]] through a virtual call.
  __builtin_unreachable();
}

void write_line(Runtime& runtime, std::string_view text, SourcePosition where) {
  std::string line(text);
  line += '\n';
  if (const auto error = write_stderr(runtime.console, line)) {
    std::string message = "failed printing to stderr: ";
    message +=
        error->code ? os_error_text(runtime.files, *error->code) : std::string(WRITE_ZERO_TEXT);
    stop_with_report(runtime, message, where);
  }
}

namespace {

[[noreturn]] void end_allocation_failure(Runtime& runtime, std::string_view size_text) {
  // An allocation that fails while this report is written ends the process
  // without a second report.
  if (runtime.reporting_allocation_failure) {
    runtime.process.fail_fast(WIN32_FAST_FAIL_FATAL_APP_EXIT);
  }
  runtime.reporting_allocation_failure = true;
  {
    // Composed without the heap, which may have just run out.
    ReportBuffer out(runtime.console);
    out.append("memory allocation of ");
    out.append(size_text);
    out.append(" bytes failed\n");
    out.flush();
  }
  write_backtrace_part(runtime, true);
  runtime.process.fail_fast(WIN32_FAST_FAIL_FATAL_APP_EXIT);
  __builtin_unreachable();
}

}  // namespace

void report_allocation_failure(Runtime& runtime, std::size_t size) {
  NumberDigits digits{};
  end_allocation_failure(runtime, number_text(digits, size));
}

void report_oversized_allocation(Runtime& runtime) {
  // The library refuses such a request before it reaches operator new: its
  // size in bytes is beyond the largest object, which is all that is known.
  NumberDigits digits{};
  std::array<char, 48> text{};
  FixedText out(text);
  out.put("more than ");
  out.put(
      number_text(digits, static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())));
  end_allocation_failure(runtime, out.text());
}

std::string_view stack_overflow_text(std::array<char, STACK_OVERFLOW_TEXT_BYTES>& buffer,
                                     std::uint32_t thread_id, bool main_thread) {
  FixedText out(buffer);
  out.put("\nthread '");
  out.put(main_thread ? "main" : "<unnamed>");
  out.put("' (");
  out.put_decimal(thread_id);
  out.put(") has overflowed its stack\n");
  return out.text();
}

}  // namespace fr
