#include "runner/hand_off.h"

#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "os_file/os_file.h"
#include "runner/app_processes.h"
#include "runner/outcome.h"
#include "runner/owned.h"
#include "runner/path_rules.h"
#include "unicode/utf.h"
#include "win32/win32_facts.h"

namespace fr::runner {

std::variant<std::uint32_t, UsageError> check_app_reference(RunnerProcesses& api,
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
  if (check.kind != HandleKind::other_process ||
      (check.pid != 0 && check.pid == api.process_id())) {
    return UsageError{"--after-handle " + std::to_string(*options.after_handle) +
                      (check.kind == HandleKind::not_a_process ? " is not a process handle"
                                                               : " is the runner's own process")};
  }
  return check.pid;
}

namespace {

constexpr std::array<std::u16string_view, 3> SHELLS = {u"cmd.exe", u"powershell.exe", u"pwsh.exe"};

// The command interpreter that `parent` runs, by its exe's name or as the exe
// that COMSPEC names; none when it runs another exe. Only a process created
// before this one is its parent: a newer one was given a reused id.
std::optional<std::u16string> shell_of(RunnerApi& api, std::uint32_t parent) {
  const Looked parent_process = look(api, parent);
  const Looked own_process = look(api, api.process_id());
  if (!parent_process.handle || !own_process.handle ||
      parent_process.times.created > own_process.times.created) {
    return std::nullopt;
  }
  const std::u16string image = api.process_image(parent_process.handle.get());
  if (image.empty()) {
    return std::nullopt;
  }
  if (auto shell = name_among(image, SHELLS)) {
    return shell;
  }
  const std::optional<std::u16string> comspec = api.environment_value(u"COMSPEC");
  if (comspec && !comspec->empty()) {
    const FileIdentity named = api.file_identity(long_form(ordinary_form(*comspec)));
    const FileIdentity running = api.file_identity(image);
    if (named.error == 0 && running.error == 0 && named == running) {
      return std::u16string(final_name(image));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<UsageError> check_started_directly(RunnerApi& api, std::uint32_t app_pid) {
  const std::uint32_t parent = api.parent_process_id();
  // An app that is itself a script of a shell (PowerShell) starts it directly.
  if (parent != 0 && parent != app_pid) {
    if (const auto shell = shell_of(api, parent)) {
      return UsageError{"started through " + utf16_to_utf8_lossy(*shell) + " (pid " +
                        std::to_string(parent) +
                        "), not by the app: start start_factory_reset.exe directly"};
    }
  }
  if (!api.output_is_pipe()) {
    return UsageError{"standard output is not a pipe: the app must read ready from a pipe"};
  }
  return std::nullopt;
}

std::variant<std::monostate, ProcessHandle, UsageError> copy_handshake(RunnerApi& api) {
  const std::optional<std::u16string> mark = api.take_copy_mark();
  if (!mark) {
    return std::monostate{};
  }
  const auto refused = [] {
    return UsageError{"the runner's copy was started without its handshake"};
  };
  const auto first = whole_number<ProcessHandle>(*mark, std::numeric_limits<ProcessHandle>::max());
  if (!first) {
    return refused();
  }
  const HandleCheck check = api.check_handle(*first);
  if (check.kind != HandleKind::other_process || check.pid == 0 ||
      check.pid != api.parent_process_id()) {
    return refused();
  }
  const FileIdentity ours = api.file_identity(api.own_path());
  if (ours.error != 0 || !runs_exe(api, *first, ours)) {
    return refused();
  }
  return *first;
}

std::optional<int> hand_over(RunnerProcesses& api, SystemMessageApi& messages,
                             const Options& options) {
  if (!options.hand_off()) {
    return std::nullopt;
  }
  if (!options.first_runner) {
    const OpenedProcess own = api.share_own_process();
    if (own.handle == 0) {
      (void)api.write_output("cannot start a copy outside the app's job: " +
                             os_error_text(messages, own.error) + "\n");
      return JOB_STATUS;
    }
    // The same line: the copy learns what it is from its mark and handshake.
    const std::u16string line = api.command_line();
    std::vector<ProcessHandle> inherited = {own.handle};
    if (options.after_handle) {
      inherited.push_back(*options.after_handle);
    }
    OwnedProcess shared(own.handle, CloseProcess{&api});
    CopyRun copy = api.run_copy(line, own.handle, inherited, true);
    if (copy.start_error == WIN32_ERROR_ACCESS_DENIED) {
      // Breakaway refused: the copy checks whether the job would end it.
      copy = api.run_copy(line, own.handle, inherited, false);
    }
    shared.reset();
    if (copy.start_error != 0) {
      (void)api.write_output("cannot start a copy outside the app's job: " +
                             os_error_text(messages, copy.start_error) + "\n");
      return JOB_STATUS;
    }
    if (copy.said_ready) {
      // The copy goes ahead only on this status, which says "ready" reached the app.
      return copy.ready_passed_on ? 0 : exit_status(Outcome::not_started);
    }
    return static_cast<int>(copy.exit_status);
  }
  if (!api.in_job()) {
    return std::nullopt;
  }
  // Breakaway refused, or not enough: does the job end its processes with the app?
  const JobLimits limits = api.job_limits();
  if (limits.error != 0) {
    (void)api.write_output("in a job whose limits cannot be read (" +
                           os_error_text(messages, limits.error) + ")" +
                           std::string(OUTSIDE_THE_JOB));
    return JOB_STATUS;
  }
  if ((limits.flags & WIN32_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0) {
    (void)api.write_output("in a job that ends it with the app" + std::string(OUTSIDE_THE_JOB));
    return JOB_STATUS;
  }
  return std::nullopt;
}

}  // namespace fr::runner
