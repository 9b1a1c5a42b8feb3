// The hand-off's checks before the runner holds the app: the process it was
// given, and a copy of the runner that carries on once the first one, which the
// app started and may wait for, has passed on "ready" and ended.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "os_file/os_file_api.h"
#include "runner/options.h"
#include "runner/runner_api.h"

namespace fr::runner {

// The runner's own line when its job would end it with the app.
inline constexpr std::string_view OUTSIDE_THE_JOB =
    ": start start_factory_reset.exe outside the job (CREATE_BREAKAWAY_FROM_JOB; in Node, "
    "detached: true)\n";

// --after-pid or --after-handle must be another process than the runner: the
// app's process id when the handle tells it (else 0), or the refusal.
std::variant<std::uint32_t, UsageError> check_app_reference(RunnerProcesses& api,
                                                            const Options& options);

// The runner the app started, before its copy: started by the app itself, not
// through a command interpreter that may have changed its arguments and the
// status the app reads, and with a pipe for "ready". `app_pid` is the process it
// waits for (0 when unknown).
std::optional<UsageError> check_started_directly(RunnerApi& api, std::uint32_t app_pid);

// The copy's handshake: the handle of the first runner's process that its mark
// names must be a process handle this process inherited from the process that
// started it, running this very exe, which no app can arrange. Empty in the first
// runner (no mark); the first runner's process in the copy; a refusal when a mark
// comes without the handshake, so that a copy never starts another.
std::variant<std::monostate, ProcessHandle, UsageError> copy_handshake(RunnerApi& api);

// In a hand-off, the first runner starts its copy and ends with the status
// returned: 0 once it has passed on the copy's "ready", else the copy's own
// refusal or 66 after its line. The copy itself, and a run in place, go on
// (empty); the copy only where its job will not end it with the app.
std::optional<int> hand_over(RunnerProcesses& api, SystemMessageApi& messages,
                             const Options& options);

}  // namespace fr::runner
