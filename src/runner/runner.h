// start_factory_reset.exe: runs factory_reset.exe for an app, reads its result
// and, in a hand-off, waits for the app to end first and starts it again after.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os_file/os_file_api.h"
#include "runner/runner_api.h"

namespace fr::runner {

// The whole run: returns the exit status.
int run(RunnerApi& api, OsFileApi& files);

}  // namespace fr::runner
