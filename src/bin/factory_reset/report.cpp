/*
 * Writes the tool's lines and failure reports to standard error. stop_with_report writes a header,
 * the message and a backtrace part, then exits; report_allocation_failure has the same shape but
 * ends in a fail-fast, and write_line turns its own failed write into such a stop. The Runtime
 * they pass along carries the shared state: the backtrace style once read, whether the note about
 * backtraces has gone out, and whether an allocation failure is already being reported.
 * stack_overflow_text writes nothing itself and only composes its text in the caller's buffer.
 */
#include "bin/factory_reset/report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "console/stderr_writer.h"
#include "os_file/os_file.h"

namespace fr {

namespace {

// Collects a report in a fixed buffer so that a report that fits goes out in
// one write; a longer one goes out piece by piece. Write errors are ignored:
// nothing more can be said about them.
class ReportBuffer {
 public:
  explicit ReportBuffer(ConsoleApi& console) : console_(console) {}
  ReportBuffer(const ReportBuffer&) = delete;
  ReportBuffer& operator=(const ReportBuffer&) = delete;
  ~ReportBuffer() { flush(); }

  void append(std::string_view piece) {
    // Text already waiting goes out first, so the order holds: with 10 bytes left, a 12-byte piece
    // causes a flush and then starts the buffer again. used_ never exceeds the buffer's size, so
    // the subtraction cannot wrap.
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

  void flush() {
    if (used_ > 0) {
      (void)write_stderr(console_, std::string_view(buffer_.data(), used_));
      // Reset even when the write failed, so the lost text is not sent again by the destructor.
      used_ = 0;
    }
  }

 private:
  ConsoleApi& console_;
  std::array<char, REPORT_BUFFER_BYTES> buffer_{};
  std::size_t used_ = 0;
};

// The view points into the caller's array and holds only until that array is used again. No heap
// is needed, and 24 characters are enough for any 64-bit number, which takes at most 20 with its
// sign.
template <typename Int>
std::string_view format_decimal(std::array<char, 24>& digits, Int value) {
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  return {digits.data(), static_cast<std::size_t>(result.ptr - digits.data())};
}

// The match is exact: unset or "0" is Off and "full" is Full, while anything else, such as "1",
// "FULL" or an empty value, is Short.
BacktraceStyle backtrace_style_from(const std::optional<std::string>& value) {
  if (!value || *value == "0") {
    return BacktraceStyle::Off;
  }
  return *value == "full" ? BacktraceStyle::Full : BacktraceStyle::Short;
}

}  // namespace

// The position ends up in the form "src\bin\a.cpp:12:5".
std::string report_source_position(const SourcePosition& where) {
  std::string position = where.file_name();
  for (char& c : position) {
    if (c == '/') {
      c = '\\';
    }
  }
  position += ':';
  position += std::to_string(where.line());
  position += ':';
  position += std::to_string(where.column());
  return position;
}

void write_backtrace_part(Runtime& runtime, bool note_every_time) {
  // The variable is read for the first report only; later ones with the same Runtime keep that
  // style even if the environment changes.
  if (!runtime.backtrace_style) {
    runtime.backtrace_style =
        backtrace_style_from(runtime.process.environment_variable(BACKTRACE_VARIABLE));
  }
  if (*runtime.backtrace_style == BacktraceStyle::Off) {
    // An allocation failure passes true and gets the note each time; an ordinary stop adds it only
    // if none has been written yet.
    if (note_every_time || !runtime.backtrace_note_written) {
      runtime.backtrace_note_written = true;
      (void)write_stderr(runtime.console, BACKTRACE_NOTE);
    }
    return;
  }
  const bool full = *runtime.backtrace_style == BacktraceStyle::Full;
  ReportBuffer out(runtime.console);
  out.append("stack backtrace:\n");
  for (const std::string& frame : runtime.process.stack_backtrace(full)) {
    out.append(frame);
    out.append("\n");
  }
  if (!full) {
    out.append(SHORT_BACKTRACE_NOTE);
  }
}

void stop_with_report(Runtime& runtime, std::string_view message, SourcePosition where) {
  std::array<char, 24> digits{};
  const std::string position = report_source_position(where);
  {
    // The inner block makes the destructor flush here. Without it the backtrace, which has its own
    // buffer, would come out before this header, and exit() would end the process without running
    // this destructor.
    ReportBuffer out(runtime.console);
    out.append("\nthread '");
    out.append("main");
    out.append("' (");
    out.append(format_decimal(digits, runtime.process.current_thread_id()));
    out.append(") panicked at ");
    out.append(position);
    out.append(":\n");
    out.append(message);
    out.append("\n");
  }
  write_backtrace_part(runtime, false);
  runtime.process.exit(FAILURE_EXIT_STATUS);
  std::abort();  // exit() does not come back
}

void write_line(Runtime& runtime, std::string_view text, SourcePosition where) {
  // Text and line feed are joined first so that they go out in one call.
  std::string line(text);
  line += '\n';
  if (const auto error = write_stderr(runtime.console, line)) {
    std::string message = "failed printing to stderr: ";
    // An error without a system code has no system text to look up, so the fixed wording stands in
    // for it.
    message +=
        error->code ? os_error_text(runtime.files, *error->code) : std::string(WRITE_ZERO_TEXT);
    stop_with_report(runtime, message, where);
  }
}

void report_allocation_failure(Runtime& runtime, std::size_t size) {
  // An allocation that fails while this report is written ends the process
  // without a second report.
  if (runtime.reporting_allocation_failure) {
    runtime.process.fail_fast(WIN32_FAST_FAIL_FATAL_APP_EXIT);
  }
  // Must be set before the backtrace part, which builds heap strings while it reads the
  // environment and the frames.
  runtime.reporting_allocation_failure = true;
  std::array<char, 24> digits{};
  {
    // Composed without the heap, which has just run out.
    ReportBuffer out(runtime.console);
    out.append("memory allocation of ");
    out.append(format_decimal(digits, size));
    out.append(" bytes failed\n");
  }
  write_backtrace_part(runtime, true);
  runtime.process.fail_fast(WIN32_FAST_FAIL_FATAL_APP_EXIT);
  std::abort();
}

// Uses no heap, and the view returned points into the caller's buffer. The longest text,
// "<unnamed>" with a ten-digit thread id, takes 58 of the 96 bytes, so the cut in put is only a
// guard.
std::string_view stack_overflow_text(std::array<char, 96>& buffer, std::uint32_t thread_id,
                                     bool main_thread) {
  std::size_t used = 0;
  const auto put = [&](std::string_view piece) {
    const std::size_t n = std::min(piece.size(), buffer.size() - used);
    std::memcpy(buffer.data() + used, piece.data(), n);
    used += n;
  };
  std::array<char, 24> digits{};
  put("\nthread '");
  put(main_thread ? "main" : "<unnamed>");
  put("' (");
  put(format_decimal(digits, thread_id));
  put(") has overflowed its stack\n");
  return {buffer.data(), used};
}

}  // namespace fr
