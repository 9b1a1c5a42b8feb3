#include "bin/start_factory_reset/runner.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "bin/start_factory_reset/app_command_line.h"
#include "bin/start_factory_reset/app_processes.h"
#include "bin/start_factory_reset/hand_off.h"
#include "bin/start_factory_reset/options.h"
#include "bin/start_factory_reset/outcome.h"
#include "bin/start_factory_reset/path_rules.h"
#include "bin/start_factory_reset/report_file.h"
#include "bin/start_factory_reset/tool_output.h"
#include "os_file/os_file.h"
#include "path_text/path_text.h"
#include "reset/reset.h"
#include "unicode/utf.h"
#include "version/version.h"
#include "win32/unique_resource.h"
#include "win32/win32_facts.h"

namespace fr::runner {

namespace {

std::string utf8(std::u16string_view text) { return utf16_to_utf8_lossy(text); }

struct CloseProcess {
  RunnerApi* api = nullptr;
  void operator()(ProcessHandle handle) const { api->close_handle(handle); }
};
using OwnedProcess = UniqueResource<ProcessHandle, CloseProcess>;

// Status when the app could not be held, or "ready" could not be written.
constexpr int NOT_HELD_STATUS = 2;
// The pauses between runs of the tool while a file is held: growing, then level.
constexpr std::uint32_t FIRST_PAUSE_MS = 100;
constexpr std::uint32_t LONGEST_PAUSE_MS = 1000;

class Run {
 public:
  Run(RunnerApi& api, OsFileApi& files, const Options& options, UtcTime started)
      : api_(api), files_(files), options_(options), report_(api, files) {
    result_.runner_version = FR_VERSION_TEXT;
    result_.started = iso_8601(started);
  }

  int operator()(std::uint32_t handle_pid) {
    // Every refusal up to "ready" leaves every file as it was.
    if (!hold_app(handle_pid)) {
      return NOT_HELD_STATUS;
    }
    if (!options_.report.empty()) {
      if (const auto why = report_.prepare(options_.report)) {
        // No "ready": the app is still running and shows it.
        (void)api_.write_output("report path not usable: " + *why + "\n");
        return REPORT_PATH_STATUS;
      }
    }
    // Only now: the handle keeps the pid from being reused. An app that is gone
    // or stopped reading gets no reset.
    if (options_.hand_off() && (!api_.write_output(READY_LINE) || !first_runner_passed_on())) {
      return NOT_HELD_STATUS;
    }
    (void)report_.remove_old();
    bool restart = wait_for_app() && run_tool() && !options_.restart.empty();
    if (restart && app_again("not restarted: ")) {
      restart = false;
    }
    std::u16string report_argument = write_report();
    if (restart) {
      restart_app(report_argument);
    }
    return exit_status(result_.outcome);
  }

 private:
  void say(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    result_.runner_lines += text;
    (void)api_.write_output(text);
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

  // In a hand-off: the app's process, held from here on. False after the line
  // that says why it cannot be.
  bool hold_app(std::uint32_t handle_pid) {
    if (options_.after_pid) {
      result_.app_pid = options_.after_pid;
      const OpenedProcess opened = api_.open_process(*options_.after_pid);
      if (opened.handle == 0) {
        // No "ready": the app learns it from this line and stays.
        (void)api_.write_output("not started: cannot open the app's process: " +
                                os_error_text(files_, opened.error) + "\n");
        return false;
      }
      app_.reset(opened.handle);
    } else if (options_.after_handle) {
      app_.reset(*options_.after_handle);
      if (handle_pid != 0) {
        result_.app_pid = handle_pid;
      }
    }
    if (app_ && result_.app_pid) {
      // Read while it runs: its exe and start, to know its own processes later.
      app_info_ = read_app(api_, app_.get(), *result_.app_pid);
    }
    return true;
  }

  // In a hand-off, a new process of the app started since it ended (the user
  // started it again): the line that says so begins with `prefix`.
  bool app_again(std::string_view prefix) {
    if (!app_info_) {
      return false;
    }
    const auto pid = new_instance(api_, *app_info_, descendants_);
    if (!pid) {
      return false;
    }
    const std::string what =
        "a new process of the app (pid " + std::to_string(*pid) + ") is running";
    if (prefix == "not restarted: ") {
      result_.not_restarted = what;
    } else {
      result_.outcome = Outcome::app_still_running;
      result_.message = what + "; the reset was not started";
    }
    say(std::string(prefix) + what +
        (prefix == "not restarted: " ? "" : "; the reset was not started"));
    return true;
  }

  // The copy goes ahead only once the runner the app started has ended by itself
  // with 0, which it does after passing on "ready" in full. Killed by the app's
  // time limit, or cut off, it leaves the app waiting for nothing.
  bool first_runner_passed_on() {
    if (!options_.handed_over_by) {
      return true;
    }
    const WaitResult waited =
        api_.wait_process(*options_.handed_over_by, options_.time_limit_s * 1000);
    return waited.end == WaitEnd::ended && api_.exit_code(*options_.handed_over_by) == 0U;
  }

  // True when there is no app to wait for, or it has ended: only then may the tool
  // run and the app be started again.
  bool wait_for_app() {
    if (!app_) {
      return true;
    }
    const std::uint64_t start = api_.tick_ms();
    const WaitResult waited = api_.wait_process(app_.get(), options_.time_limit_s * 1000);
    switch (waited.end) {
      case WaitEnd::ended:
        return wait_for_own_processes(start);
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

  // The app's descendants that run its exe (a Chromium app's helpers) may outlive
  // it for a moment: waited for within the same time limit.
  bool wait_for_own_processes(std::uint64_t start) {
    if (!app_info_) {
      say("the app's own processes were not waited for: its handle does not tell its process");
      return true;
    }
    app_info_->ended = api_.process_times(app_.get()).ended;
    std::vector<OpenedChild> children = own_descendants(api_, *app_info_);
    std::string running;
    const std::uint64_t limit_ms = std::uint64_t{options_.time_limit_s} * 1000;
    for (const OpenedChild& child : children) {
      descendants_.push_back(child.pid);
      const std::uint64_t spent = api_.tick_ms() - start;
      const auto left = static_cast<std::uint32_t>(spent < limit_ms ? limit_ms - spent : 0);
      if (api_.wait_process(child.handle, left).end != WaitEnd::ended) {
        running += (running.empty() ? "" : ", ") + std::to_string(child.pid);
      }
      api_.close_handle(child.handle);
    }
    if (running.empty()) {
      return true;
    }
    result_.outcome = Outcome::app_still_running;
    result_.message = "the app's own processes (pid " + running + ") did not end within " +
                      seconds() + "; the reset was not started";
    say("app still running: " + *result_.message);
    return false;
  }

  std::u16string tool_path() {
    if (!options_.tool.empty()) {
      return ordinary_form(options_.tool);
    }
    const std::u16string self = api_.own_path();
    const auto folder_end = std::find_if(self.rbegin(), self.rend(), is_separator).base();
    return join_path(std::u16string_view(self.begin(), folder_end), TOOL_FILE_NAME);
  }

  // Runs the tool, and again while a file it must remove is held for a moment
  // (a scanner, an indexer, a sync tool), until --retry-for has passed.
  bool run_tool() {
    const std::uint64_t retry_ms = std::uint64_t{options_.retry_seconds()} * 1000;
    std::optional<std::uint64_t> first_end;
    std::uint32_t pause_ms = FIRST_PAUSE_MS;
    std::uint32_t attempts = 0;
    ToolRun tool;
    for (;;) {
      if (app_again(attempts == 0 ? "app still running: " : "not restarted: ")) {
        if (attempts == 0) {
          return false;
        }
        break;
      }
      result_.attempts = ++attempts;
      const std::u16string exe = tool_path();
      std::u16string line = u"\"" + exe + u"\"";
      if (options_.dry_run()) {
        line += u" -n";
      }
      tool = api_.run_tool(exe, std::move(line), options_.time_limit_s * 1000);
      if (tool.start_error != 0) {
        not_started("cannot start " + utf8(exe) + ": ", tool.start_error);
        return true;
      }
      if (!held_for_a_moment(tool)) {
        break;
      }
      const std::uint64_t now = api_.tick_ms();
      first_end = first_end.value_or(now);
      const std::uint64_t waited = now - *first_end;
      if (waited >= retry_ms) {
        break;
      }
      api_.sleep_ms(
          static_cast<std::uint32_t>(std::min<std::uint64_t>(pause_ms, retry_ms - waited)));
      pause_ms = std::min(pause_ms * 2, LONGEST_PAUSE_MS);
    }
    conclude(std::move(tool));
    return result_.not_restarted == std::nullopt;
  }

  static bool held_for_a_moment(const ToolRun& tool) {
    if (tool.timed_out || tool.exit_status == 0) {
      return false;
    }
    const ToolReading reading = read_tool_output(tool.standard_error);
    const auto code = reading.message ? trailing_os_error(*reading.message) : std::nullopt;
    return code == WIN32_ERROR_SHARING_VIOLATION || code == WIN32_ERROR_LOCK_VIOLATION;
  }

  // Who holds the file where the run stopped, where the system can tell.
  void tell_holders() {
    if (!result_.folder || !result_.stopped_at || !result_.error_code ||
        (*result_.error_code != WIN32_ERROR_SHARING_VIOLATION &&
         *result_.error_code != WIN32_ERROR_LOCK_VIOLATION)) {
      return;
    }
    const auto name = std::find(LOCAL_FILE_NAMES.begin(), LOCAL_FILE_NAMES.end(),
                                utf8_to_utf16(*result_.stopped_at));
    if (name == LOCAL_FILE_NAMES.end()) {
      return;
    }
    const HeldBy held = api_.held_by(long_form(join_path(utf8_to_utf16(*result_.folder), *name)));
    if (held.error != 0 || held.holders.empty()) {
      return;
    }
    std::string holders;
    for (const Holder& holder : held.holders) {
      holders += (holders.empty() ? "" : ", ") + utf8(holder.name) + " (pid " +
                 std::to_string(holder.pid) + ")";
    }
    result_.held_by = holders;
    say("held by: " + holders);
  }

  void conclude(ToolRun tool) {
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
      const bool dry_run = options_.dry_run();
      const bool success_line = dry_run ? reading.dry_run_line : reading.completion_line;
      if (tool.exit_status == 0 && success_line) {
        result_.outcome = dry_run ? Outcome::dry_run : Outcome::completed;
        result_.message = dry_run ? "dry run: nothing was removed" : "the reset completed";
      } else {
        result_.outcome = Outcome::failed;
        if (!result_.message) {
          result_.message =
              "the tool ended with exit status " + std::to_string(tool.exit_status) +
              (dry_run ? " without its dry-run line" : " without its completion line");
        }
      }
    }
    const bool stopped =
        result_.outcome == Outcome::failed || result_.outcome == Outcome::timed_out;
    if (stopped) {
      result_.error_code = reading.message ? trailing_os_error(*reading.message) : std::nullopt;
    }
    if (result_.folder) {
      say("folder: " + *result_.folder);
    }
    if (stopped && !options_.dry_run() && result_.folder) {
      result_.stopped_at = stopped_at(api_, *result_.folder);
      say("stopped at: " + *result_.stopped_at);
      tell_holders();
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
      (void)api_.write_output(result_.tool_output);
    } else if (result_.message->ends_with(os_error_suffix(WIN32_ERROR_SHARING_VIOLATION))) {
      // A file in use. After a hand-off the app has ended: it is held by another
      // program, such as a helper process of the app.
      say((options_.hand_off() ? "in use by another program: " : "close the app first: ") +
          *result_.message);
    } else {
      say("reset failed: " + *result_.message);
    }
  }

  // The report in place, and the argument that tells the app where it is (or
  // why there is none). Empty without --report.
  std::u16string write_report() {
    if (options_.report.empty()) {
      return {};
    }
    result_.ended = iso_8601(api_.utc_now());
    if (const auto why = report_.write(report_text(result_))) {
      say("report not written: " + *why);
      return std::u16string(REPORT_ERROR_ARGUMENT) + fitted(utf8_to_utf16(*why));
    }
    // The path as the app gave it: it names the file just written.
    return std::u16string(REPORT_ARGUMENT) + options_.report;
  }

  void restart_app(std::u16string_view report_argument) {
    std::u16string line =
        restart_command_line(options_, outcome_word(result_.outcome), report_argument);
    const std::u16string exe = ordinary_form(options_.restart);
    if (const std::uint32_t error = api_.start_app(exe, std::move(line))) {
      // Nobody reads the runner's output any more: the app finds this in the
      // report on its next start.
      result_.restart_error = os_error_text(files_, error);
      say("app not restarted: " + *result_.restart_error);
      (void)write_report();
    }
  }

  RunnerApi& api_;
  OsFileApi& files_;
  const Options& options_;
  ReportFile report_;
  OwnedProcess app_{0, CloseProcess{&api_}};
  std::optional<AppProcess> app_info_;      // in a hand-off, where the handle tells it
  std::vector<std::uint32_t> descendants_;  // waited for: never a new instance
  Result result_;
};

int refuse(RunnerApi& api, const UsageError& refused) {
  (void)api.write_output(std::string(refused.prefix) + refused.reason + "\n");
  api.write_error("start_factory_reset.exe: " + refused.reason + "\n" + usage_text());
  return USAGE_STATUS;
}

// A tool path that is the app's own exe would start the app as if it were the tool.
std::optional<UsageError> check_tool_is_not_the_app(RunnerApi& api, const Options& options) {
  if (options.tool.empty() || options.restart.empty()) {
    return std::nullopt;
  }
  const FileIdentity tool = api.file_identity(long_form(ordinary_form(options.tool)));
  const FileIdentity app = api.file_identity(long_form(ordinary_form(options.restart)));
  if (tool.error == 0 && app.error == 0 && tool == app) {
    return UsageError{"it is the app's own exe (--restart)", BAD_TOOL_PATH_PREFIX};
  }
  return std::nullopt;
}

}  // namespace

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
  const auto parsed = parse_command_line(api.command_line());
  if (const auto* refused = std::get_if<UsageError>(&parsed)) {
    return refuse(api, *refused);
  }
  const Options& options = *std::get_if<Options>(&parsed);
  if (const auto refused = check_handshake(api, options)) {
    return refuse(api, *refused);
  }
  if (const auto refused = check_tool_is_not_the_app(api, options)) {
    return refuse(api, *refused);
  }
  const auto app = check_app_reference(api, options);
  if (const auto* refused = std::get_if<UsageError>(&app)) {
    return refuse(api, *refused);
  }
  if (const auto status = hand_over(api, files, options)) {
    return *status;
  }
  Run run(api, files, options, started);
  return run(*std::get_if<std::uint32_t>(&app));
}

}  // namespace fr::runner
