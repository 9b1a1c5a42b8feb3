// The hand-off's checks before the runner holds the app: the process it was
// given, and a copy of the runner that carries on once the first one, which the
// app started and may wait for, has passed on "ready" and ended.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "bin/start_factory_reset/options.h"
#include "bin/start_factory_reset/runner_api.h"
#include "os_file/os_file_api.h"

namespace fr::runner {

// The runner's own line when its job would end it with the app.
inline constexpr std::string_view OUTSIDE_THE_JOB =
    ": start start_factory_reset.exe outside the job (CREATE_BREAKAWAY_FROM_JOB; in Node, "
    "detached: true)\n";
inline constexpr std::u16string_view HANDED_OVER_BY = u"--handed-over-by ";

// --after-pid or --after-handle must be another process than the runner: the
// app's process id when the handle tells it (else 0), or the refusal.
std::variant<std::uint32_t, UsageError> check_app_reference(RunnerApi& api, const Options& options);

// --handed-over-by must be a handle of the process that started this one, running
// this very exe: an argument alone, which an app could pass, makes no copy.
std::optional<UsageError> check_handshake(RunnerApi& api, const Options& options);

// In a hand-off, the first runner starts its copy and ends with the status
// returned: 0 once it has passed on the copy's "ready", else the copy's own
// refusal or 66 after its line. The copy itself, and a run in place, go on
// (empty); the copy only where its job will not end it with the app.
std::optional<int> hand_over(RunnerApi& api, SystemMessageApi& messages, const Options& options);

}  // namespace fr::runner
