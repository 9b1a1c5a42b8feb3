#include "bin/start_factory_reset/runner.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>
#include <variant>

#include "bin/factory_reset/tool_lines.h"
#include "cmdline/command_line.h"
#include "os_file/os_file.h"
#include "path_text/path_text.h"
#include "reset/reset.h"
#include "unicode/utf.h"
#include "version/version.h"
#include "win32/unique_resource.h"
#include "win32/win32_facts.h"

namespace fr::runner {

namespace {

// A decimal number of at most `largest`, without sign or spaces; never 0.
template <typename T>
std::optional<T> positive_number(std::u16string_view text, T largest) {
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
  if (value == 0 || value > largest) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

bool is_drive_absolute(std::u16string_view path) {
  return starts_with_drive(path) && path.size() >= 3 && is_separator(path[2]);
}

// A path that Windows would change when it normalizes it: "\\?\" would keep it as written.
bool needs_normalizing(std::u16string_view path) {
  if (path.find(u'/') != std::u16string_view::npos) {
    return true;
  }
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) {
      end = path.size();
    }
    const std::u16string_view part = path.substr(start, end - start);
    if (part == u"." || part == u"..") {
      return true;
    }
    start = end + 1;
  }
  return !path.empty() && (path.back() == u' ' || path.back() == u'.');
}

// A value of the report stays on its line.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') {
      c = ' ';
    }
  }
  return out;
}

std::string utf8(std::u16string_view text) { return utf16_to_utf8_lossy(text); }

constexpr std::u16string_view RESTART_ARG = u"--restart-arg=";
constexpr std::u16string_view REPORT_ARGUMENT = u"--factory-reset-report=";
constexpr std::u16string_view REPORT_ERROR_ARGUMENT = u"--factory-reset-report-error=";

// Windows drops trailing dots and spaces from a name, so "app.cmd. " is a batch file too.
bool is_batch_file(std::u16string_view path) {
  while (!path.empty() && (path.back() == u'.' || path.back() == u' ')) {
    path.remove_suffix(1);
  }
  if (path.size() < 4 || path[path.size() - 4] != u'.') {
    return false;
  }
  std::string extension;
  for (const char16_t c : path.substr(path.size() - 3)) {
    if (c > 0x7F) {
      return false;
    }
    extension += static_cast<char>(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c);
  }
  return extension == "bat" || extension == "cmd";
}

// The character a one-letter escape of the tool stands for.
std::optional<char> one_letter_escape(char letter) {
  switch (letter) {
    case '\\':
    case '"':
      return letter;
    case '0':
      return '\0';
    case 't':
      return '\t';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    default:
      return std::nullopt;
  }
}

// A code point escape such as "\u{200b}" at the start of `text`: its length, or 0.
std::size_t code_point_escape(std::string_view text, char32_t& code_point) {
  const std::size_t close = text.find('}');
  if (!text.starts_with("\\u{") || close == std::string_view::npos || close == 3 || close > 9) {
    return 0;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + 3, text.data() + close, value, 16);
  if (error != std::errc() || end != text.data() + close || value > 0x10FFFF) {
    return 0;
  }
  code_point = value;
  return close + 1;
}

struct CloseProcess {
  RunnerApi* api = nullptr;
  void operator()(ProcessHandle handle) const { api->close_handle(handle); }
};
using OwnedProcess = UniqueResource<ProcessHandle, CloseProcess>;

struct CloseFile {
  RunnerApi* api = nullptr;
  void operator()(FileToken file) const { api->close_file(file); }
};
using OwnedFile = UniqueResource<FileToken, CloseFile>;

// The " (os error N)" at the end of a message, as the tool and os_error_text write it.
std::optional<std::uint32_t> trailing_os_error(std::string_view message) {
  constexpr std::string_view MARK = " (os error ";
  const std::size_t at = message.rfind(MARK);
  if (at == std::string_view::npos || !message.ends_with(')')) {
    return std::nullopt;
  }
  const std::string_view digits =
      message.substr(at + MARK.size(), message.size() - 1 - at - MARK.size());
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() ||
      value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string hex(std::uint64_t value) {
  std::string out(16, '0');
  for (std::size_t i = out.size(); i-- > 0; value >>= 4) {
    out[i] = "0123456789abcdef"[value & 0xF];
  }
  return out;
}

// The report: the old one is removed and the temporary file created before "ready",
// which proves the folder can be written; the text goes in at the end.
class ReportFile {
 public:
  ReportFile(RunnerApi& api, OsFileApi& files) : api_(api), files_(files) {}

  // Empty, or the line saying why the report cannot be written there.
  std::optional<std::string> prepare(const std::u16string& path) {
    target_ = long_form(path);
    if (const auto failure = delete_file(files_, target_)) {
      const std::uint32_t code = failure->code.value_or(WIN32_ERROR_INVALID_PARAMETER);
      // A missing folder is found by the creation below.
      if (code != WIN32_ERROR_FILE_NOT_FOUND && code != WIN32_ERROR_PATH_NOT_FOUND) {
        return "cannot remove the old report: " + os_error_text(files_, code);
      }
    }
    const auto random = api_.random_number();
    if (!random) {
      return std::string("no random name for the report's temporary file");
    }
    partial_ = target_ + u"." + utf8_to_utf16(hex(*random)) + u".partial";
    const OpenedFile opened = api_.create_new_file(partial_);
    if (opened.file == 0) {
      return "cannot create a file beside the report: " + os_error_text(files_, opened.error);
    }
    file_.reset(opened.file);
    return std::nullopt;
  }

  // 0, or the error that kept the text from its place.
  std::uint32_t finish(std::string_view text) {
    std::uint32_t error = api_.write_file(file_.get(), text);
    file_.reset();
    if (error == 0) {
      error = api_.replace_file(partial_, target_);
    }
    if (error != 0) {
      (void)delete_file(files_, partial_);
    }
    return error;
  }

 private:
  RunnerApi& api_;
  OsFileApi& files_;
  std::u16string target_;
  std::u16string partial_;
  OwnedFile file_{0, CloseFile{&api_}};
};

class Run {
 public:
  Run(RunnerApi& api, OsFileApi& files, const Options& options, UtcTime started)
      : api_(api), files_(files), options_(options), report_(api, files) {
    result_.runner_version = FR_VERSION_TEXT;
    result_.started = iso_8601(started);
  }

  void set_app_pid(std::uint32_t pid) { result_.app_pid = pid; }

  int operator()(std::optional<ProcessHandle> app_handle) {
    if (!options_.report.empty()) {
      if (const auto why = report_.prepare(options_.report)) {
        // No "ready": the app is still running and shows it.
        api_.write_output("report path not usable: " + *why + "\n");
        return REPORT_PATH_STATUS;
      }
    }
    const bool app_ended = wait_for_app(app_handle);
    if (app_ended) {
      run_tool();
    }
    std::u16string report_argument;
    if (!options_.report.empty()) {
      result_.ended = iso_8601(api_.utc_now());
      if (const std::uint32_t error = report_.finish(report_text(result_))) {
        const std::string why = os_error_text(files_, error);
        say("report not written: " + why);
        report_argument = std::u16string(REPORT_ERROR_ARGUMENT) + fitted(utf8_to_utf16(why));
      } else {
        report_argument = std::u16string(REPORT_ARGUMENT) + options_.report;
      }
    }
    if (!options_.restart.empty() && app_ended) {
      restart_app(report_argument);
    }
    return exit_status(result_.outcome);
  }

 private:
  void say(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    result_.runner_lines += text;
    api_.write_output(text);
  }

  // The runner's own failure to get the tool run.
  void not_started(const std::string& what, std::uint32_t error) {
    result_.outcome = Outcome::not_started;
    result_.message = what + os_error_text(files_, error);
    result_.error_code = error;
    say("not started: " + *result_.message);
  }

  std::string seconds() const { return std::to_string(options_.time_limit_s) + " s"; }

  // A message cut to the room kept for it on the app's command line, its end kept.
  static std::u16string fitted(std::u16string message) {
    if (message.size() > REPORT_ERROR_ROOM) {
      message.erase(0, message.size() - REPORT_ERROR_ROOM + 3);
      message.insert(0, u"...");
    }
    return message;
  }

  // True when there is no app to wait for, or it has ended: only then may the tool
  // run and the app be started again.
  bool wait_for_app(std::optional<ProcessHandle> app_handle) {
    OwnedProcess app(0, CloseProcess{&api_});
    if (options_.after_pid) {
      result_.app_pid = options_.after_pid;
      const OpenedProcess opened = api_.open_process(*options_.after_pid);
      if (opened.handle == 0) {
        // No "ready": the app learns it from the end of the output and stays.
        not_started("cannot open the app's process: ", opened.error);
        return false;
      }
      app.reset(opened.handle);
    } else if (app_handle) {
      app.reset(*app_handle);
    } else {
      return true;
    }
    // Only now: the handle keeps the pid from being reused.
    api_.write_output(READY_LINE);
    const WaitResult waited = api_.wait_process(app.get(), options_.time_limit_s * 1000);
    switch (waited.end) {
      case WaitEnd::ended:
        return true;
      case WaitEnd::timed_out:
        result_.outcome = Outcome::app_still_running;
        result_.message = "the app did not end within " + seconds() + "; the reset was not started";
        say("app still running: it did not end within " + seconds() +
            "; the reset was not started");
        return false;
      case WaitEnd::failed:
        break;
    }
    not_started("cannot wait for the app: ", waited.error);
    return false;
  }

  std::u16string tool_path() {
    if (!options_.tool.empty()) {
      return options_.tool;
    }
    const std::u16string self = api_.own_path();
    const auto folder_end = std::find_if(self.rbegin(), self.rend(), is_separator).base();
    return join_path(std::u16string_view(self.begin(), folder_end), TOOL_FILE_NAME);
  }

  void run_tool() {
    const std::u16string exe = tool_path();
    std::u16string line = u"\"" + exe + u"\"";
    if (options_.dry_run) {
      line += u" -n";
    }
    ToolRun tool = api_.run_tool(exe, std::move(line), options_.time_limit_s * 1000);
    if (tool.start_error != 0) {
      not_started("cannot start " + utf8(exe) + ": ", tool.start_error);
      return;
    }
    result_.tool_output = std::move(tool.standard_error);
    const ToolReading reading = read_tool_output(result_.tool_output);
    result_.folder = reading.folder;
    result_.message = reading.message;
    if (tool.timed_out) {
      result_.outcome = Outcome::timed_out;
      say("timed out: the tool was ended after " + seconds());
      if (!result_.message) {
        result_.message = "the tool did not end within " + seconds() + " and was ended";
      }
    } else {
      result_.exit_status = tool.exit_status;
      say("exit status: " + std::to_string(tool.exit_status));
      // Whoever kills a process chooses its exit status: 0 alone is not success.
      const bool success_line = options_.dry_run ? reading.dry_run_line : reading.completion_line;
      if (tool.exit_status == 0 && success_line) {
        result_.outcome = options_.dry_run ? Outcome::dry_run : Outcome::completed;
        result_.message = options_.dry_run ? "dry run: nothing was removed" : "the reset completed";
      } else {
        result_.outcome = Outcome::failed;
        if (!result_.message) {
          result_.message =
              "the tool ended with exit status " + std::to_string(tool.exit_status) +
              (options_.dry_run ? " without its dry-run line" : " without its completion line");
        }
      }
    }
    if (result_.outcome == Outcome::failed || result_.outcome == Outcome::timed_out) {
      result_.error_code = reading.message ? trailing_os_error(*reading.message) : std::nullopt;
    }
    if (result_.folder) {
      say("folder: " + *result_.folder);
    }
    const bool stopped =
        result_.outcome == Outcome::failed || result_.outcome == Outcome::timed_out;
    if (stopped && !options_.dry_run && result_.folder) {
      result_.stopped_at = stopped_at(api_, *result_.folder);
      say("stopped at: " + *result_.stopped_at);
    }
    tell_outcome(reading.message.has_value());
    if (result_.outcome == Outcome::completed && result_.folder) {
      result_.warning = unreachable_warning(api_, files_, *result_.folder);
      if (result_.warning) {
        say("warning: " + *result_.warning);
      }
    }
  }

  void tell_outcome(bool tool_message) {
    if (result_.outcome == Outcome::completed) {
      say("reset completed");
    } else if (result_.outcome == Outcome::dry_run) {
      say("dry run");
    } else if (result_.outcome != Outcome::failed) {
      return;
    } else if (!tool_message) {
      say("failed:");
      api_.write_output(result_.tool_output);
    } else if (result_.message->ends_with(os_error_suffix(WIN32_ERROR_SHARING_VIOLATION))) {
      // A file in use. After a hand-off the app has ended: it is held by another
      // program, such as a helper process of the app.
      say((options_.hand_off() ? "in use by another program: " : "close the app first: ") +
          *result_.message);
    } else {
      say("reset failed: " + *result_.message);
    }
  }

  void restart_app(std::u16string_view report_argument) {
    std::u16string line =
        restart_command_line(options_, outcome_word(result_.outcome), report_argument);
    if (const std::uint32_t error = api_.start_app(options_.restart, std::move(line))) {
      say("app not restarted: " + os_error_text(files_, error));
    }
  }

  RunnerApi& api_;
  OsFileApi& files_;
  const Options& options_;
  ReportFile report_;
  Result result_;
};

// Ends the run with the runner's own line when its job would end it with the app.
constexpr std::string_view OUTSIDE_THE_JOB =
    ": start start_factory_reset.exe outside the job (CREATE_BREAKAWAY_FROM_JOB; in Node, "
    "detached: true)\n";

}  // namespace

std::string_view outcome_word(Outcome outcome) {
  switch (outcome) {
    case Outcome::completed:
      return "completed";
    case Outcome::dry_run:
      return "dry-run";
    case Outcome::failed:
      return "failed";
    case Outcome::timed_out:
      return "timed-out";
    case Outcome::not_started:
      return "not-started";
    case Outcome::app_still_running:
      return "app-still-running";
  }
  return "failed";
}

int exit_status(Outcome outcome) {
  switch (outcome) {
    case Outcome::completed:
    case Outcome::dry_run:
      return 0;
    case Outcome::failed:
      return 1;
    case Outcome::not_started:
      return 2;
    case Outcome::timed_out:
      return 3;
    case Outcome::app_still_running:
      return 4;
  }
  return 1;
}

std::variant<Options, UsageError> parse_options(const std::vector<std::u16string>& arguments) {
  Options options;
  std::vector<std::u16string_view> given;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::u16string_view arg = arguments[i];
    const bool has_value = i + 1 < arguments.size();
    const std::u16string_view value = has_value ? std::u16string_view(arguments[i + 1]) : u"";
    if (arg.starts_with(RESTART_ARG)) {
      // Joined by "=", so it never takes the next argument.
      options.restart_args.emplace_back(arg.substr(RESTART_ARG.size()));
      continue;
    }
    const std::u16string_view name = arg == u"-n" ? u"--dry-run" : arg;
    const bool known = name == u"--dry-run" || name == u"--time-limit" || name == u"--after-pid" ||
                       name == u"--after-handle" || name == u"--restart" || name == u"--report";
    if (known) {
      if (std::find(given.begin(), given.end(), name) != given.end()) {
        return UsageError{utf8(name) + " given twice"};
      }
      given.push_back(name);
    }
    if (name == u"--dry-run") {
      options.dry_run = true;
      continue;
    }
    if (name == u"--time-limit") {
      const auto seconds = positive_number<std::uint32_t>(value, LONGEST_TIME_LIMIT_S);
      if (!seconds) {
        return UsageError{"--time-limit takes a whole number of seconds from 1 to 86400"};
      }
      options.time_limit_s = *seconds;
      ++i;
      continue;
    }
    if (name == u"--after-pid" || name == u"--after-handle") {
      if (options.hand_off()) {
        return UsageError{"one --after-pid or --after-handle at most"};
      }
      if (name == u"--after-pid") {
        options.after_pid =
            positive_number<std::uint32_t>(value, std::numeric_limits<std::uint32_t>::max());
        if (!options.after_pid) {
          return UsageError{"--after-pid takes the app's process id in decimal"};
        }
      } else {
        options.after_handle =
            positive_number<ProcessHandle>(value, std::numeric_limits<ProcessHandle>::max());
        if (!options.after_handle) {
          return UsageError{"--after-handle takes an inherited process handle in decimal"};
        }
      }
      ++i;
      continue;
    }
    if (name == u"--restart" || name == u"--report") {
      // Never an option: an app that builds the line with an empty path must not
      // turn "--restart -n" into a reset.
      if (!has_value || value.starts_with(u"-") || !is_usable_path(value)) {
        return UsageError{utf8(name) +
                          " takes an absolute path without \" < > | * ? or a control "
                          "character"};
      }
      (name == u"--restart" ? options.restart : options.report) = value;
      ++i;
      continue;
    }
    // "/?" and the like are options of other programs, never a path here.
    const bool option = arg.starts_with(u"-") || arg.starts_with(u"/");
    if (option) {
      return UsageError{"unknown option " + utf8(arg)};
    }
    if (!options.tool.empty()) {
      return UsageError{"unexpected argument \"" + utf8(arg) + "\""};
    }
    if (!is_usable_path(arg)) {
      return UsageError{
          "the path of factory_reset.exe must be absolute, without \" < > | * ? or a "
          "control character"};
    }
    options.tool = arg;
  }
  if (!options.restart.empty() && !options.hand_off()) {
    // The app would still be running: a second copy.
    return UsageError{"--restart needs --after-pid or --after-handle"};
  }
  if (!options.restart_args.empty() && options.restart.empty()) {
    return UsageError{"--restart-arg needs --restart"};
  }
  if (is_batch_file(options.restart)) {
    // cmd.exe would parse the arguments again, by rules of its own.
    return UsageError{"--restart cannot be a .bat or .cmd file"};
  }
  if (!options.restart.empty()) {
    // The report's path, or the error in its place (quoted: its room and two quotes).
    const std::size_t report_units =
        options.report.empty()
            ? 0
            : std::max(quote_argument(std::u16string(REPORT_ARGUMENT) + options.report).size(),
                       REPORT_ERROR_ARGUMENT.size() + REPORT_ERROR_ROOM + 2);
    const std::u16string report_argument(report_units, u'x');
    const std::u16string longest =
        restart_command_line(options, outcome_word(Outcome::app_still_running), report_argument);
    if (longest.size() >= LONGEST_COMMAND_LINE) {
      return UsageError{"the app's command line would be longer than Windows allows"};
    }
  }
  return options;
}

bool is_usable_path(std::u16string_view path) {
  if (!is_absolute_path(path)) {
    return false;
  }
  std::size_t drive_colon = std::u16string_view::npos;
  if (path.starts_with(VERBATIM_PREFIX)) {
    path.remove_prefix(VERBATIM_PREFIX.size());
  }
  if (starts_with_drive(path)) {
    drive_colon = 1;
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char16_t c = path[i];
    if (c < 0x20 || std::u16string_view(u"\"<>|*?").find(c) != std::u16string_view::npos ||
        (c == u':' && i != drive_colon)) {
      return false;
    }
  }
  return true;
}

std::u16string restart_command_line(const Options& options, std::string_view outcome_word,
                                    std::u16string_view report_argument) {
  std::u16string line = u"\"" + options.restart + u"\"";
  for (const std::u16string& argument : options.restart_args) {
    line += u" " + quote_argument(argument);
  }
  line += u" --factory-reset-outcome=" + utf8_to_utf16(outcome_word);
  if (!report_argument.empty()) {
    line += u" " + quote_argument(report_argument);
  }
  return line;
}

bool is_absolute_path(std::u16string_view path) {
  if (path.starts_with(VERBATIM_PREFIX)) {
    const std::u16string_view rest = path.substr(VERBATIM_PREFIX.size());
    return is_drive_absolute(rest) || (rest.starts_with(u"UNC\\") && rest.size() > 4);
  }
  if (is_drive_absolute(path)) {
    return true;
  }
  // \\server\share\…, not a device path (\\.\) and not a drive-relative one (\x).
  return path.size() > 2 && starts_with_two_separators(path) && !is_separator(path[2]) &&
         path[2] != u'.' && path[2] != u'?';
}

std::u16string long_form(std::u16string_view path) {
  if (!is_absolute_path(path) || needs_normalizing(path)) {
    return std::u16string(path);
  }
  return verbatim_form(std::u16string(path));
}

std::u16string quote_argument(std::u16string_view argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
    return std::u16string(argument);
  }
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (const char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, u'\\');
  return out + u"\"";
}

ToolReading read_tool_output(std::string_view standard_error) {
  ToolReading reading;
  while (!standard_error.empty()) {
    const std::size_t end = standard_error.find('\n');
    const std::string_view line = standard_error.substr(0, end);
    standard_error.remove_prefix(end == std::string_view::npos ? standard_error.size() : end + 1);
    // Match the fixed texts and prefixes, never the message after a prefix.
    if (line.starts_with(FOLDER_LINE_PREFIX)) {
      if (!reading.folder) {
        reading.folder = line.substr(FOLDER_LINE_PREFIX.size());
      }
    } else if (line == COMPLETION_LINE) {
      reading.completion_line = true;
    } else if (line == DRY_RUN_NOTICE) {
      reading.dry_run_line = true;
    } else if (line.starts_with(RESET_FAILED_PREFIX)) {
      reading.message = unescape_quoted(line.substr(RESET_FAILED_PREFIX.size()));
    } else if (line == NO_CONFIG_DIRECTORY_MESSAGE) {
      reading.message = line;
    }
  }
  return reading;
}

std::string unescape_quoted(std::string_view quoted) {
  if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"') {
    quoted = quoted.substr(1, quoted.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) {
      if (const auto letter = one_letter_escape(quoted[i + 1])) {
        out += *letter;
        ++i;
        continue;
      }
      char32_t code_point = 0;
      if (const std::size_t length = code_point_escape(quoted.substr(i), code_point)) {
        // UTF-8 cannot hold a surrogate: it shows as the replacement character.
        append_utf8(out, is_surrogate(code_point) ? U'\uFFFD' : code_point);
        i += length - 1;
        continue;
      }
    }
    out += quoted[i];
  }
  return out;
}

std::string report_text(const Result& result) {
  std::string text = "outcome: " + std::string(outcome_word(result.outcome)) + "\n";
  const auto number = [](const std::optional<std::uint32_t>& value) {
    return value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt;
  };
  const auto always = [](const std::string& value) { return std::optional<std::string>(value); };
  // Format 1: keys are only ever added after these, never renamed or given a new meaning.
  const std::pair<std::string_view, std::optional<std::string>> keys[] = {
      {"exit status", number(result.exit_status)},
      {"folder", result.folder},
      {"stopped at", result.stopped_at},
      {"message", result.message},
      {"format", always(result.format)},
      {"runner version", always(result.runner_version)},
      {"app process id", number(result.app_pid)},
      {"started", always(result.started)},
      {"ended", result.ended.empty() ? std::nullopt : always(result.ended)},
      // Signed, as the message's "(os error N)" shows it.
      {"error code", result.error_code ? std::optional<std::string>(std::to_string(
                                             static_cast<std::int32_t>(*result.error_code)))
                                       : std::nullopt},
      {"warning", result.warning},
  };
  for (const auto& [key, value] : keys) {
    if (value) {
      text += std::string(key) + ": " + one_line(*value) + "\n";
    }
  }
  const std::pair<std::string_view, const std::string*> sections[] = {
      {"--- standard error of factory_reset.exe\n", &result.tool_output},
      {"--- start_factory_reset.exe\n", &result.runner_lines}};
  for (const auto& [heading, body] : sections) {
    text += "\n";
    text += heading;
    text += *body;
    if (!body->empty() && body->back() != '\n') {
      text += "\n";
    }
  }
  return text;
}

std::string iso_8601(const UtcTime& time) {
  const auto two = [](unsigned value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
           static_cast<char>('0' + value % 10);
  };
  return std::to_string(time.year) + "-" + two(time.month) + "-" + two(time.day) + "T" +
         two(time.hour) + ":" + two(time.minute) + ":" + two(time.second) + "Z";
}

std::string stopped_at(RunnerApi& api, std::string_view folder) {
  const std::u16string base = utf8_to_utf16(folder);
  for (const std::u16string_view name : LOCAL_FILE_NAMES) {
    const std::uint32_t answer = api.probe_file(long_form(join_path(base, name)));
    if (answer != WIN32_ERROR_FILE_NOT_FOUND && answer != WIN32_ERROR_PATH_NOT_FOUND) {
      return utf8(name);
    }
  }
  return "a credential";
}

std::optional<std::string> unreachable_warning(RunnerApi& api, SystemMessageApi& messages,
                                               std::string_view folder) {
  const std::u16string base = utf8_to_utf16(folder);
  for (const std::u16string_view name : LOCAL_FILE_NAMES) {
    const std::uint32_t answer = api.probe_file(long_form(join_path(base, name)));
    if (is_out_of_reach(answer)) {
      return "the folder could not be reached (" + os_error_text(messages, answer) +
             "): its files may still be there";
    }
  }
  return std::nullopt;
}

int run(RunnerApi& api, OsFileApi& files) {
  const UtcTime started = api.utc_now();
  // Always taken, so that the app started again never inherits the mark.
  const bool copy = api.take_copy_mark();
  std::vector<std::u16string> arguments = split_command_line(api.command_line());
  if (!arguments.empty()) {
    arguments.erase(arguments.begin());
  }
  auto parsed = parse_options(arguments);
  const auto usage = [&api](const std::string& reason) {
    api.write_error("start_factory_reset.exe: " + reason + "\n" + std::string(USAGE_TEXT));
    return USAGE_STATUS;
  };
  if (const auto* refused = std::get_if<UsageError>(&parsed)) {
    return usage(refused->reason);
  }
  const Options& options = *std::get_if<Options>(&parsed);
  if (options.after_pid && *options.after_pid == api.process_id()) {
    return usage("--after-pid is the runner's own process id");
  }
  std::uint32_t handle_pid = 0;
  if (options.after_handle) {
    // Never waited on nor closed unless it is another process: a wrong number
    // could be the runner's own output, or a process that is not the app's.
    const HandleCheck check = api.check_handle(*options.after_handle);
    if (check.kind != HandleKind::other_process ||
        (check.pid != 0 && check.pid == api.process_id())) {
      return usage("--after-handle " + std::to_string(*options.after_handle) +
                   (check.kind == HandleKind::not_a_process ? " is not a process handle"
                                                            : " is the runner's own process"));
    }
    handle_pid = check.pid;
  }
  // In a hand-off the runner must outlive the app, and so its job. In place the
  // app's own time limit must still be able to end it: it stays.
  if (options.hand_off() && api.in_job()) {
    if (!copy) {
      const CopyRun outside =
          api.run_copy_outside_job(api.command_line(), options.after_handle.value_or(0));
      if (outside.start_error == 0) {
        return outside.said_ready ? 0 : static_cast<int>(outside.exit_status);
      }
      if (outside.start_error != WIN32_ERROR_ACCESS_DENIED) {
        api.write_output("cannot start a copy outside the app's job: " +
                         os_error_text(files, outside.start_error) + "\n");
        return JOB_STATUS;
      }
    }
    // Breakaway refused, or not enough: does the job end its processes with the app?
    const JobLimits limits = api.job_limits();
    if (limits.error != 0) {
      api.write_output("in a job whose limits cannot be read (" +
                       os_error_text(files, limits.error) + ")" + std::string(OUTSIDE_THE_JOB));
      return JOB_STATUS;
    }
    if ((limits.flags & WIN32_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0) {
      api.write_output("in a job that ends it with the app" + std::string(OUTSIDE_THE_JOB));
      return JOB_STATUS;
    }
  }
  Run run(api, files, options, started);
  if (handle_pid != 0) {
    run.set_app_pid(handle_pid);
  }
  return run(options.after_handle);
}

}  // namespace fr::runner
