// start_factory_reset.exe: runs factory_reset.exe for an app, reads its result
// and, in a hand-off, waits for the app to end first and starts it again after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bin/start_factory_reset/runner_api.h"
#include "os_file/os_file_api.h"

namespace fr::runner {

enum class Outcome : std::uint8_t {
  completed,
  dry_run,
  failed,
  timed_out,
  not_started,
  app_still_running
};

// The word the restarted app and the report get.
std::string_view outcome_word(Outcome outcome);
int exit_status(Outcome outcome);

// Statuses of the runner's own refusals, before "ready": nothing was run or removed.
inline constexpr int USAGE_STATUS = 64;
inline constexpr int REPORT_PATH_STATUS = 65;  // the report cannot be written there
inline constexpr int JOB_STATUS = 66;          // in a job that would end it with the app
inline constexpr std::uint32_t DEFAULT_TIME_LIMIT_S = 30;
inline constexpr std::uint32_t LONGEST_TIME_LIMIT_S = 24 * 60 * 60;
inline constexpr std::string_view USAGE_TEXT =
    "usage: start_factory_reset.exe [-n | --dry-run] [--time-limit <seconds>]\n"
    "           [--after-pid <pid> | --after-handle <handle>]\n"
    "           [--restart <absolute path of the app's exe> [--restart-arg=<text>]...]\n"
    "           [--report <absolute path>] [<absolute path of factory_reset.exe>]\n";
inline constexpr std::string_view READY_LINE = "ready\n";
inline constexpr std::string_view REPORT_FORMAT = "1";
// Windows' limit on a command line, its terminating NUL included.
inline constexpr std::size_t LONGEST_COMMAND_LINE = 32767;
// Room kept on the app's command line for --factory-reset-report-error=<message>.
inline constexpr std::size_t REPORT_ERROR_ROOM = 600;
inline constexpr std::u16string_view TOOL_FILE_NAME = u"factory_reset.exe";

struct Options {
  bool dry_run = false;
  std::uint32_t time_limit_s = DEFAULT_TIME_LIMIT_S;
  std::optional<std::uint32_t> after_pid;
  std::optional<ProcessHandle> after_handle;
  std::u16string restart;                    // the app's exe; empty: no restart
  std::vector<std::u16string> restart_args;  // passed to the app first, in order
  std::u16string report;                     // empty: no report
  std::u16string tool;                       // empty: beside the runner
  bool hand_off() const { return after_pid.has_value() || after_handle.has_value(); }
};

struct UsageError {
  std::string reason;
};

// The arguments after the program name.
std::variant<Options, UsageError> parse_options(const std::vector<std::u16string>& arguments);

// "C:\…" or "\\server\share\…" (also in the "\\?\" forms): a path that names the
// same file whatever the current folder and drive.
bool is_absolute_path(std::u16string_view path);
// An absolute path without a character Windows forbids in a name (a ":" only as
// the drive's), so that no quoting slip can hide an option inside it.
bool is_usable_path(std::u16string_view path);
// The command line the app is started again with.
std::u16string restart_command_line(const Options& options, std::string_view outcome_word,
                                    std::u16string_view report_argument);
// The "\\?\" form of an absolute path, which lifts the 260-character limit.
std::u16string long_form(std::u16string_view path);
// One argument quoted for CommandLineToArgvW and the C runtime.
std::u16string quote_argument(std::u16string_view argument);

// What the tool's standard error says.
struct ToolReading {
  std::optional<std::string> folder;   // the App config dir line
  bool completion_line = false;        // "Factory reset completed."
  bool dry_run_line = false;           // the dry-run notice
  std::optional<std::string> message;  // a failure's message, unescaped (UTF-8)
};
ToolReading read_tool_output(std::string_view standard_error);

// Undoes the tool's quoting (the quotes and exactly its escapes). A code point
// escape of a surrogate, which UTF-8 cannot hold, becomes U+FFFD.
std::string unescape_quoted(std::string_view quoted);

// All that came of one run of the runner.
struct Result {
  Outcome outcome = Outcome::not_started;
  std::optional<std::uint32_t> exit_status;  // the tool's, when it ended by itself
  std::optional<std::string> folder;
  std::optional<std::string> stopped_at;
  std::optional<std::string> message;
  std::string format = std::string(REPORT_FORMAT);
  std::string runner_version;
  std::optional<std::uint32_t> app_pid;
  std::string started;  // UTC, ISO 8601
  std::string ended;
  std::optional<std::uint32_t> error_code;
  std::optional<std::string> warning;
  std::string tool_output;   // the tool's standard error
  std::string runner_lines;  // what the runner printed
};

// The report file's text: a `key: value` line for each key that applies, a blank
// line, then the tool's standard error and the runner's lines, each under a heading.
std::string report_text(const Result& result);

std::string iso_8601(const UtcTime& time);

// The first of the local files still in `folder` (one that cannot be checked
// counts as still there), else "a credential".
std::string stopped_at(RunnerApi& api, std::string_view folder);

// After a completed reset: the warning when one of the local files' names cannot
// be reached (a missing drive, a server or share that cannot be found), which the
// tool counts as already gone.
std::optional<std::string> unreachable_warning(RunnerApi& api, SystemMessageApi& messages,
                                               std::string_view folder);

// The whole run: returns the exit status.
int run(RunnerApi& api, OsFileApi& files);

}  // namespace fr::runner
