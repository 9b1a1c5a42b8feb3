#include "runner/run.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "os_file/os_file.h"
#include "path_text/path_text.h"
#include "reset/reset.h"
#include "runner/app_command_line.h"
#include "runner/outcome.h"
#include "runner/path_rules.h"
#include "runner/reset_lock.h"
#include "runner/tool_output.h"
#include "unicode/utf.h"
#include "version/version.h"
#include "win32/win32_facts.h"

namespace fr::runner {

Run::Run(RunnerApi& api, OsFileApi& files, const Options& options, UtcTime started)
    : api_(api), files_(files), options_(options), report_(api, files) {
  result_.runner_version = FR_VERSION_TEXT;
  result_.started = iso_8601(started);
}

int Run::operator()(std::uint32_t handle_pid) {
  // Every refusal up to "ready" leaves every file as it was.
  if (!hold_app(handle_pid)) {
    return exit_status(Outcome::not_started);
  }
  if (const auto refused = lock()) {
    return *refused;
  }
  if (!no_other_copies()) {
    return OTHER_COPIES_STATUS;
  }
  if (!options_.report.empty()) {
    if (const auto why = report_.prepare(options_.report.written)) {
      // No "ready": the app is still running and shows it.
      (void)api_.write_output("report path not usable: " + *why + "\n");
      return REPORT_PATH_STATUS;
    }
  }
  // Only now: the handle keeps the pid from being reused. An app that is gone
  // or stopped reading gets no reset.
  if (options_.hand_off() && (!api_.write_output(READY_LINE) || !first_runner_passed_on())) {
    return exit_status(Outcome::not_started);
  }
  (void)report_.remove_old();
  bool restart = wait_for_app() && run_tool() && !options_.restart.empty();
  if (restart && app_again(false)) {
    restart = false;
  }
  std::u16string report_argument = write_report();
  if (restart) {
    restart_app(report_argument);
  }
  return exit_status(result_.outcome);
}

void Run::say(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  result_.runner_lines += text;
  (void)api_.write_output(text);
}

// The runner's own failure to get the tool run.
void Run::not_started(const std::string& what, std::uint32_t error) {
  result_.outcome = Outcome::not_started;
  result_.message = what + os_error_text(files_, error);
  result_.error_code = error;
  say("not started: " + *result_.message);
}

std::string Run::seconds() const { return std::to_string(options_.time_limit_s) + " s"; }

// In a hand-off: the app's process, held from here on. False after the line
// that says why it cannot be.
bool Run::hold_app(std::uint32_t handle_pid) {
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

std::optional<int> Run::lock() {
  auto taken = take_reset_lock(api_, files_);
  if (auto* refused = std::get_if<LockRefusal>(&taken)) {
    // No "ready": the app is still running and shows it.
    (void)api_.write_output(refused->line + "\n");
    return refused->status;
  }
  lock_ = std::move(*std::get_if<OwnedFile>(&taken));
  return std::nullopt;
}

bool Run::no_other_copies() {
  if (!options_.hand_off()) {
    return true;
  }
  if (!app_info_) {
    // Not on standard output, which holds "ready" alone: the report tells it.
    result_.runner_lines +=
        "other copies of the app were not looked for: its handle does not tell its process\n";
    return true;
  }
  const std::vector<std::uint32_t> copies = other_copies(api_, *app_info_);
  if (copies.empty()) {
    return true;
  }
  std::string pids;
  for (const std::uint32_t pid : copies) {
    pids += (pids.empty() ? "pid " : ", ") + std::to_string(pid);
  }
  // No "ready": the app is still running and shows it.
  (void)api_.write_output("other copies of the app: " + pids + ": close them, then reset\n");
  return false;
}

// In a hand-off, a new process of the app started since it ended (the user
// started it again). Before the first run nothing is run; after, the app is not
// started again.
bool Run::app_again(bool before_first_run) {
  if (!app_info_) {
    return false;
  }
  const auto pid = new_instance(api_, *app_info_, descendants_);
  if (!pid) {
    return false;
  }
  const std::string what = "a new process of the app (pid " + std::to_string(*pid) + ") is running";
  if (before_first_run) {
    result_.outcome = Outcome::app_still_running;
    result_.message = what + "; the reset was not started";
    say("app still running: " + *result_.message);
  } else {
    result_.not_restarted = what;
    say("not restarted: " + what);
  }
  return true;
}

// The copy goes ahead only once the runner the app started has ended by itself
// with 0, which it does after passing on "ready" in full. Killed by the app's
// time limit, or cut off, it leaves the app waiting for nothing.
bool Run::first_runner_passed_on() {
  if (!options_.first_runner) {
    return true;
  }
  const WaitResult waited = api_.wait_process(*options_.first_runner, options_.time_limit_s * 1000);
  return waited.end == WaitEnd::ended && api_.exit_code(*options_.first_runner) == 0U;
}

// True when there is no app to wait for, or it has ended: only then may the tool
// run and the app be started again.
bool Run::wait_for_app() {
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
      say("app still running: it did not end within " + seconds() + "; the reset was not started");
      return false;
    case WaitEnd::failed:
      break;
  }
  not_started("cannot wait for the app: ", waited.error);
  return false;
}

// The app's descendants that run its exe (a Chromium app's helpers) may outlive
// it for a moment: waited for within the same time limit.
bool Run::wait_for_own_processes(std::uint64_t start) {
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
    if (api_.wait_process(child.handle.get(), left).end != WaitEnd::ended) {
      running += (running.empty() ? "" : ", ") + std::to_string(child.pid);
    }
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

std::u16string tool_path(RunnerApi& api, const Options& options) {
  if (!options.tool.empty()) {
    return ordinary_form(options.tool);
  }
  const std::u16string self = api.own_path();
  const auto folder_end = std::find_if(self.rbegin(), self.rend(), is_separator).base();
  return join_path(std::u16string_view(self.begin(), folder_end), TOOL_FILE_NAME);
}

// The report in place, and the argument that tells the app where it is (or
// why there is none). Empty without --report.
std::u16string Run::write_report() {
  if (options_.report.empty()) {
    return {};
  }
  result_.ended = iso_8601(api_.utc_now());
  if (const auto why = report_.write(report_text(result_))) {
    say("report not written: " + *why);
    return report_error_argument(utf8_to_utf16(*why));
  }
  // The path as the app gave it: it names the file just written.
  return report_argument(options_.report);
}

void Run::restart_app(std::u16string_view report_argument) {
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

}  // namespace fr::runner
