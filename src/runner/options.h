// The runner's command line: its table of options, from which come the parsing,
// the given-twice check and the usage text.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/runner_api.h"

namespace fr::runner {

inline constexpr std::uint32_t DEFAULT_TIME_LIMIT_S = 30;
inline constexpr std::uint32_t LONGEST_TIME_LIMIT_S = 24 * 60 * 60;
// Windows' limit on a command line, its terminating NUL included. A line of one
// unit less may already have been cut to fit.
inline constexpr std::size_t LONGEST_COMMAND_LINE = 32767;
inline constexpr std::size_t CUT_COMMAND_LINE = LONGEST_COMMAND_LINE - 1;
inline constexpr std::uint32_t HAND_OFF_RETRY_FOR_S = 10;
inline constexpr std::uint32_t LONGEST_RETRY_FOR_S = 600;
inline constexpr std::string_view USAGE_TEXT =
    "usage: start_factory_reset.exe (--reset | -n | --dry-run)\n"
    "           [--time-limit <seconds>] [--retry-for <seconds>]\n"
    "           [--after-pid <pid> | --after-handle <handle>]\n"
    "           [--restart <absolute path of the app's exe> [--restart-arg=<text>]...]\n"
    "           [--report <absolute path>] [<absolute path of factory_reset.exe>]\n";

enum class OptionId : std::uint8_t {
  reset,
  dry_run,
  time_limit,
  retry_for,
  after_pid,
  after_handle,
  restart,
  restart_arg,
  report,
  tool
};

struct OptionRow {
  OptionId id;
  std::u16string_view name;   // empty: the one argument that is no option
  std::u16string_view alias;  // another spelling, or empty
  bool takes_value;           // the next argument is its value
  bool joined;                // its value is joined to its name ("--restart-arg=x")
  bool repeatable;
  std::string_view synopsis;  // its part of the usage (one part for each group)
  std::uint8_t usage_line;
};

// Sized by its rows: a row left out is missing, never a value-initialised one.
inline constexpr auto OPTIONS = std::to_array<OptionRow>({
    {OptionId::reset, u"--reset", u"", false, false, false, "(--reset | -n | --dry-run)", 0},
    {OptionId::dry_run, u"--dry-run", u"-n", false, false, false, "", 0},
    {OptionId::time_limit, u"--time-limit", u"", true, false, false, "[--time-limit <seconds>]", 1},
    {OptionId::retry_for, u"--retry-for", u"", true, false, false, "[--retry-for <seconds>]", 1},
    {OptionId::after_pid, u"--after-pid", u"", true, false, false,
     "[--after-pid <pid> | --after-handle <handle>]", 2},
    {OptionId::after_handle, u"--after-handle", u"", true, false, false, "", 2},
    {OptionId::restart, u"--restart", u"", true, false, false,
     "[--restart <absolute path of the app's exe> [--restart-arg=<text>]...]", 3},
    {OptionId::restart_arg, u"--restart-arg=", u"", false, true, true, "", 3},
    {OptionId::report, u"--report", u"", true, false, false, "[--report <absolute path>]", 4},
    {OptionId::tool, u"", u"", false, false, false, "[<absolute path of factory_reset.exe>]", 4},
});

// Every OptionId, each in a case of its own: a new one fails to compile here
// (-Werror=switch) until it is added, and then the check below asks for its row.
constexpr bool is_option_id(OptionId id) {
  switch (id) {
    case OptionId::reset:
    case OptionId::dry_run:
    case OptionId::time_limit:
    case OptionId::retry_for:
    case OptionId::after_pid:
    case OptionId::after_handle:
    case OptionId::restart:
    case OptionId::restart_arg:
    case OptionId::report:
    case OptionId::tool:
      return true;
  }
  return false;
}

// Each OptionId has exactly one row in OPTIONS, and each row a known id.
constexpr bool one_row_for_each_option() {
  for (unsigned value = 0; value <= 0xFF; ++value) {
    const auto id = static_cast<OptionId>(value);
    std::size_t rows = 0;
    for (const OptionRow& row : OPTIONS) {
      rows += row.id == id ? 1 : 0;
    }
    if (rows != (is_option_id(id) ? 1U : 0U)) {
      return false;
    }
  }
  return true;
}
static_assert(one_row_for_each_option(), "OPTIONS must have exactly one row for each OptionId");

// The usage, as the table gives it.
std::string usage_text();

// A decimal number from `least` to `largest`, without sign or spaces.
template <typename T>
std::optional<T> whole_number(std::u16string_view text, T largest, T least = 1) {
  if (text.empty() || text.size() > 20) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char16_t digit : text) {
    if (digit < u'0' || digit > u'9') {
      return std::nullopt;
    }
    const auto next = static_cast<std::uint64_t>(digit - u'0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - next) / 10) {
      return std::nullopt;
    }
    value = value * 10 + next;
  }
  if (value < least || value > largest) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

enum class Mode : std::uint8_t { none, reset, dry_run };

// --report, read once: the path as the app gave it, which goes back to the app
// and names the file written, and the form the runner writes to.
struct ReportPath {
  std::u16string given;    // empty: no report
  std::u16string written;  // ordinary, then long form
  bool empty() const { return given.empty(); }
};

struct Options {
  Mode mode = Mode::none;  // parsing gives exactly one of the others
  std::uint32_t time_limit_s = DEFAULT_TIME_LIMIT_S;
  std::optional<std::uint32_t> retry_for_s;  // not given: by the mode of the run
  std::optional<std::uint32_t> after_pid;
  std::optional<ProcessHandle> after_handle;
  std::u16string restart;                    // the app's exe; empty: no restart
  std::vector<std::u16string> restart_args;  // passed to the app first, in order
  ReportPath report;
  std::u16string tool;  // as given; empty: beside the runner
  // In the copy: the first runner's process, proven by the handshake.
  std::optional<ProcessHandle> first_runner;
  bool hand_off() const { return after_pid.has_value() || after_handle.has_value(); }
  // Anything but an explicit --reset leaves every file as it is.
  bool dry_run() const { return mode != Mode::reset; }
  // In place the holder of a file is usually the app itself, still running.
  std::uint32_t retry_seconds() const {
    return retry_for_s.value_or(hand_off() ? HAND_OFF_RETRY_FOR_S : 0);
  }
};

// A refusal: its line on standard output begins with `prefix`.
struct UsageError {
  std::string reason;
  std::string_view prefix = "bad usage: ";
};

inline constexpr std::string_view NO_MODE_PREFIX = "no mode: ";
inline constexpr std::string_view NO_MODE_REASON = "give --reset for a reset or -n for a dry run";
inline constexpr std::string_view BAD_TOOL_PATH_PREFIX = "bad tool path: ";

// The arguments after the program name.
std::variant<Options, UsageError> parse_options(const std::vector<std::u16string>& arguments);

// The whole command line as GetCommandLineW gives it: refused when it may have
// been cut, else split and parsed.
std::variant<Options, UsageError> parse_command_line(std::u16string_view line);

}  // namespace fr::runner
