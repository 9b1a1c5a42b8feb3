// The hand-off's checks before the runner holds the app: the process it was
// given, and a runner that outlives the app's job (through a copy of itself
// started outside it).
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

// --after-pid or --after-handle must be another process than the runner: the
// app's process id when the handle tells it (else 0), or the refusal.
std::variant<std::uint32_t, UsageError> check_app_reference(RunnerApi& api, const Options& options);

// In a hand-off the runner must outlive the app, and so its job. Empty when this
// process goes on; else the status to end with: the copy's, or a refusal (66)
// after its line. In place the app's own time limit must still be able to end
// it: it stays.
std::optional<int> outlive_the_app(RunnerApi& api, SystemMessageApi& messages,
                                   const Options& options, bool copy);

}  // namespace fr::runner
