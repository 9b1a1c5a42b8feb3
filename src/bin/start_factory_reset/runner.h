// start_factory_reset.exe: runs factory_reset.exe for an app, reads its result
// and, in a hand-off, waits for the app to end first and starts it again after.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bin/start_factory_reset/runner_api.h"
#include "os_file/os_file_api.h"

namespace fr::runner {

inline constexpr std::string_view READY_LINE = "ready\n";
inline constexpr std::u16string_view TOOL_FILE_NAME = u"factory_reset.exe";

// The first of the local files still in `folder` (one that cannot be checked
// counts as still there), else "a credential".
std::string stopped_at(RunnerApi& api, std::string_view folder);

// After a completed reset: the warning when one of the local files' names cannot
// be reached (a missing drive, a server or share that cannot be found), which the
// tool counts as already gone.
std::optional<std::string> unreachable_warning(RunnerApi& api, SystemMessageApi& messages,
                                               std::string_view folder);

// The whole run: returns the exit status.
int run(RunnerApi& api, OsFileApi& files);

}  // namespace fr::runner
