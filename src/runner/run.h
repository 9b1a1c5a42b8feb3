// One run of the runner once its command line holds: the app held and waited
// for, the tool run (again while a file is held for a moment), the report
// written and the app started again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os_file/os_file_api.h"
#include "runner/app_processes.h"
#include "runner/options.h"
#include "runner/owned.h"
#include "runner/report_file.h"
#include "runner/runner_api.h"

namespace fr::runner {

inline constexpr std::string_view READY_LINE = "ready\n";
inline constexpr std::u16string_view TOOL_FILE_NAME = u"factory_reset.exe";

// The tool's path: as given, else factory_reset.exe beside the runner.
std::u16string tool_path(RunnerApi& api, const Options& options);

class Run {
 public:
  Run(RunnerApi& api, OsFileApi& files, const Options& options, UtcTime started);
  int operator()(std::uint32_t handle_pid);

 private:
  void say(std::string_view line);

  // The runner's own failure to get the tool run.
  void not_started(const std::string& what, std::uint32_t error);

  std::string seconds() const;

  // In a hand-off: the app's process, held from here on. False after the line
  // that says why it cannot be.
  bool hold_app(std::uint32_t handle_pid);

  // One reset per user at a time: the lock, held to the end of the run. The
  // status of the refusal after its line, or empty once held.
  std::optional<int> lock();

  // In a hand-off, no other copy of the app may run beside the reset. False
  // after the line that names them.
  bool no_other_copies();

  // In a hand-off, a new process of the app started since it ended (the user
  // started it again). Before the first run nothing is run; after, the app is not
  // started again.
  bool app_again(bool before_first_run);

  // The copy goes ahead only once the runner the app started has ended by itself
  // with 0, which it does after passing on "ready" in full. Killed by the app's
  // time limit, or cut off, it leaves the app waiting for nothing.
  bool first_runner_passed_on();

  // True when there is no app to wait for, or it has ended: only then may the tool
  // run and the app be started again.
  bool wait_for_app();

  // The app's descendants that run its exe (a Chromium app's helpers) may outlive
  // it for a moment: waited for within the same time limit.
  bool wait_for_own_processes(std::uint64_t start);

  // Runs the tool, and again while a file it must remove is held for a moment
  // (a scanner, an indexer, a sync tool), until --retry-for has passed.
  bool run_tool();

  static bool held_for_a_moment(const ToolRun& tool);

  // Who holds the file where the run stopped, where the system can tell.
  void tell_holders();

  void conclude(ToolRun tool);

  void tell_outcome(bool tool_message);

  // The report in place, and the argument that tells the app where it is (or
  // why there is none). Empty without --report.
  std::u16string write_report();

  void restart_app(std::u16string_view report_argument);

  RunnerApi& api_;
  OsFileApi& files_;
  const Options& options_;
  ReportFile report_;
  OwnedFile lock_{0, CloseFile{&api_}};
  OwnedProcess app_{0, CloseProcess{&api_}};
  std::optional<AppProcess> app_info_;      // in a hand-off, where the handle tells it
  std::vector<std::uint32_t> descendants_;  // waited for: never a new instance
  Result result_;
  bool held_by_copy_ = false;  // a copy of the app holds the file where the run stopped
};

}  // namespace fr::runner
