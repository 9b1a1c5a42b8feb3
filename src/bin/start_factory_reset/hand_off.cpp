/*
 * Settles, before the app is held, whether a hand-off can go ahead: the process given must not be
 * the runner, and the runner must be able to outlive the app. check_app_reference gives a pid or a
 * refusal. outlive_the_app gives an exit status when this runner should end, or nothing when it
 * should carry on; a first runner that may not leave its job faces the same check of the job's
 * limits as a copy does.
 */
#include "bin/start_factory_reset/hand_off.h"

#include <string>

#include "bin/start_factory_reset/outcome.h"
#include "os_file/os_file.h"
#include "win32/win32_facts.h"

namespace fr::runner {

std::variant<std::uint32_t, UsageError> check_app_reference(RunnerApi& api,
                                                            const Options& options) {
  if (options.after_pid && *options.after_pid == api.process_id()) {
    return UsageError{"--after-pid is the runner's own process id"};
  }
  if (!options.after_handle) {
    return std::uint32_t{0};
  }
  // Never waited on nor closed unless it is another process: a wrong number
  // could be the runner's own output, or a process that is not the app's.
  const HandleCheck check = api.check_handle(*options.after_handle);
  // A pid of 0 means the handle does not tell its process, so it is accepted and returned as 0,
  // the same value as when no handle was given.
  if (check.kind != HandleKind::other_process ||
      (check.pid != 0 && check.pid == api.process_id())) {
    return UsageError{"--after-handle " + std::to_string(*options.after_handle) +
                      (check.kind == HandleKind::not_a_process ? " is not a process handle"
                                                               : " is the runner's own process")};
  }
  return check.pid;
}

std::optional<int> outlive_the_app(RunnerApi& api, SystemMessageApi& messages,
                                   const Options& options, bool copy) {
  if (!options.hand_off() || !api.in_job()) {
    return std::nullopt;
  }
  if (!copy) {
    const CopyRun outside =
        api.run_copy_outside_job(api.command_line(), options.after_handle.value_or(0));
    // The copy did start, so this runner ends either way: with 0 after "ready", else with the
    // copy's own status.
    if (outside.start_error == 0) {
      return outside.said_ready ? 0 : static_cast<int>(outside.exit_status);
    }
    // Access denied is what Windows answers when a job forbids breakaway, and staying may still
    // work then. Any other error ends the attempt.
    if (outside.start_error != WIN32_ERROR_ACCESS_DENIED) {
      (void)api.write_output("cannot start a copy outside the app's job: " +
                             os_error_text(messages, outside.start_error) + "\n");
      return JOB_STATUS;
    }
  }
  // Breakaway refused, or not enough: does the job end its processes with the app?
  const JobLimits limits = api.job_limits();
  if (limits.error != 0) {
    (void)api.write_output("in a job whose limits cannot be read (" +
                           os_error_text(messages, limits.error) + ")" +
                           std::string(OUTSIDE_THE_JOB));
    return JOB_STATUS;
  }
  // With this limit Windows ends every process in the job when its last handle closes, which may
  // happen as the app ends.
  if ((limits.flags & WIN32_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0) {
    (void)api.write_output("in a job that ends it with the app" + std::string(OUTSIDE_THE_JOB));
    return JOB_STATUS;
  }
  return std::nullopt;
}

}  // namespace fr::runner
