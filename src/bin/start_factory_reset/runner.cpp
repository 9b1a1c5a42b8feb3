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

// Writes the report under a temporary name in its folder, then puts it in place.
std::optional<std::uint32_t> write_report(RunnerApi& api, const std::u16string& path,
                                          std::string_view text) {
  const std::u16string target = long_form(path);
  const std::u16string partial =
      target + u"." + utf8_to_utf16(std::to_string(api.process_id())) + u".partial";
  std::uint32_t error = api.write_file(partial, text);
  if (error == 0) {
    error = api.replace_file(partial, target);
  }
  if (error == 0) {
    return std::nullopt;
  }
  api.delete_file(partial);
  return error;
}

class Run {
 public:
  Run(RunnerApi& api, SystemMessageApi& messages, const Options& options)
      : api_(api), messages_(messages), options_(options) {}

  int operator()() {
    const bool app_ended = wait_for_app();
    if (app_ended) {
      run_tool();
    }
    if (!options_.report.empty()) {
      if (const auto error = write_report(api_, options_.report, report_text(result_))) {
        say("report not written: " + os_error_text(messages_, *error));
      }
    }
    if (!options_.restart.empty() && app_ended) {
      restart_app();
    }
    return exit_status(result_.outcome);
  }

 private:
  void say(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    result_.runner_lines += text;
    api_.write_output(text);
  }

  void not_started(std::string_view what, std::uint32_t error) {
    result_.outcome = Outcome::not_started;
    result_.message = os_error_text(messages_, error);
    say(std::string("not started: ") + std::string(what) + *result_.message);
  }

  std::string seconds() const { return std::to_string(options_.time_limit_s) + " s"; }

  // True when there is no app to wait for, or it has ended: only then may the tool
  // run and the app be started again.
  bool wait_for_app() {
    OwnedProcess app(0, CloseProcess{&api_});
    if (options_.after_pid) {
      const OpenedProcess opened = api_.open_process(*options_.after_pid);
      if (opened.handle == 0) {
        // No "ready": the app learns it from the end of the output and stays.
        not_started("cannot open the app's process: ", opened.error);
        return false;
      }
      app.reset(opened.handle);
      // Only now: the handle keeps the pid from being reused.
      api_.write_output(READY_LINE);
    } else if (options_.after_handle) {
      app.reset(*options_.after_handle);
    } else {
      return true;
    }
    const WaitResult waited = api_.wait_process(app.get(), options_.time_limit_s * 1000);
    switch (waited.end) {
      case WaitEnd::ended:
        return true;
      case WaitEnd::timed_out:
        result_.outcome = Outcome::app_still_running;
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
      not_started("", tool.start_error);
      return;
    }
    result_.tool_output = std::move(tool.standard_error);
    const ToolReading reading = read_tool_output(result_.tool_output);
    result_.folder = reading.folder;
    result_.message = reading.message;
    if (tool.timed_out) {
      result_.outcome = Outcome::timed_out;
      say("timed out: the tool was ended after " + seconds());
    } else {
      result_.exit_status = tool.exit_status;
      say("exit status: " + std::to_string(tool.exit_status));
      // Whoever kills a process chooses its exit status: 0 alone is not success.
      const bool success_line = options_.dry_run ? reading.dry_run_line : reading.completion_line;
      if (tool.exit_status == 0 && success_line) {
        result_.outcome = options_.dry_run ? Outcome::dry_run : Outcome::completed;
      } else {
        result_.outcome = Outcome::failed;
      }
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
    tell_outcome();
  }

  void tell_outcome() {
    if (result_.outcome == Outcome::completed) {
      say("reset completed");
    } else if (result_.outcome == Outcome::dry_run) {
      say("dry run");
    } else if (result_.outcome != Outcome::failed) {
      return;
    } else if (!result_.message) {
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

  void restart_app() {
    std::u16string line = u"\"" + options_.restart + u"\" --factory-reset-outcome=" +
                          utf8_to_utf16(outcome_word(result_.outcome));
    if (!options_.report.empty()) {
      line += u" " + quote_argument(u"--factory-reset-report=" + options_.report);
    }
    if (const std::uint32_t error = api_.start_app(options_.restart, std::move(line))) {
      say("app not restarted: " + os_error_text(messages_, error));
    }
  }

  RunnerApi& api_;
  SystemMessageApi& messages_;
  const Options& options_;
  Result result_;
};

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
  bool time_limit_given = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::u16string_view arg = arguments[i];
    const bool has_value = i + 1 < arguments.size();
    const std::u16string_view value = has_value ? std::u16string_view(arguments[i + 1]) : u"";
    const std::string name = utf8(arg);
    if (arg == u"-n" || arg == u"--dry-run") {
      options.dry_run = true;
      continue;
    }
    if (arg == u"--time-limit" || arg == u"--after-pid" || arg == u"--after-handle") {
      const bool given = arg == u"--time-limit" ? time_limit_given : options.hand_off();
      if (given) {
        return UsageError{arg == u"--time-limit" ? "--time-limit given twice"
                                                 : "one --after-pid or --after-handle at most"};
      }
      if (arg == u"--time-limit") {
        // Longer limits are cut to a day.
        const auto seconds =
            positive_number<std::uint64_t>(value, std::numeric_limits<std::uint64_t>::max() / 10);
        if (!seconds) {
          return UsageError{"--time-limit takes a whole number of seconds above 0"};
        }
        options.time_limit_s =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(*seconds, LONGEST_TIME_LIMIT_S));
        time_limit_given = true;
      } else if (arg == u"--after-pid") {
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
    if (arg == u"--restart" || arg == u"--report") {
      std::u16string& path = arg == u"--restart" ? options.restart : options.report;
      if (!path.empty()) {
        return UsageError{name + " given twice"};
      }
      // Never an option: an app that builds the line with an empty path must not
      // turn "--restart -n" into a reset.
      if (!has_value || value.starts_with(u"-") || !is_absolute_path(value)) {
        return UsageError{name + " takes an absolute path"};
      }
      path = value;
      ++i;
      continue;
    }
    // "/?" and the like are options of other programs, never a path here.
    const bool option = arg.starts_with(u"-") || arg.starts_with(u"/");
    if (arg.empty() || option || !options.tool.empty()) {
      return UsageError{option ? "unknown option " + name : "unexpected argument \"" + name + "\""};
    }
    options.tool = arg;
  }
  return options;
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
  if (result.exit_status) {
    text += "exit status: " + std::to_string(*result.exit_status) + "\n";
  }
  const std::pair<std::string_view, const std::optional<std::string>*> keys[] = {
      {"folder", &result.folder}, {"stopped at", &result.stopped_at}, {"message", &result.message}};
  for (const auto& [key, value] : keys) {
    if (*value) {
      text += std::string(key) + ": " + one_line(**value) + "\n";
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

std::string stopped_at(RunnerApi& api, std::string_view folder) {
  const std::u16string base = utf8_to_utf16(folder);
  for (const std::u16string_view name : LOCAL_FILE_NAMES) {
    if (api.file_state(long_form(join_path(base, name))) != FileState::absent) {
      return utf8(name);
    }
  }
  return "a credential";
}

int run(RunnerApi& api, SystemMessageApi& messages) {
  std::vector<std::u16string> arguments = split_command_line(api.command_line());
  if (!arguments.empty()) {
    arguments.erase(arguments.begin());
  }
  // One branch for each alternative, checked by the compiler: nothing here can
  // take the wrong one.
  struct ActOn {
    RunnerApi& api;
    SystemMessageApi& messages;
    int operator()(const UsageError& usage) const {
      api.write_error("start_factory_reset.exe: " + usage.reason + "\n" + std::string(USAGE_TEXT));
      return USAGE_STATUS;
    }
    int operator()(const Options& options) const { return Run(api, messages, options)(); }
  };
  return std::visit(ActOn{api, messages}, parse_options(arguments));
}

}  // namespace fr::runner
