// The app's own processes: its descendants that run its exe, which a hand-off
// waits for; a new instance of the app started after it ended, which stops a
// retry and the restart; and other copies of the app running beside it, which
// stop a hand-off before "ready". An exe is the app's when it is the same file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runner/owned.h"
#include "runner/runner_api.h"

namespace fr::runner {

struct AppProcess {
  std::uint32_t pid = 0;
  std::u16string image;  // its exe's path, as the system gives it
  FileIdentity exe;
  std::uint64_t created = 0;
  std::uint64_t ended = 0;  // once it has ended
};

// A process opened for its times and exe: no handle when it cannot be, or its
// times cannot be read.
struct Looked {
  OwnedProcess handle;
  ProcessTimes times;
};
Looked look(RunnerProcesses& api, std::uint32_t pid);

// True when `process` runs the exe that is the file `exe`.
bool runs_exe(RunnerApi& api, ProcessHandle process, const FileIdentity& exe);

// The app's exe and creation time, where the handle allows reading them.
std::optional<AppProcess> read_app(RunnerApi& api, ProcessHandle app, std::uint32_t pid);

struct OpenedChild {
  std::uint32_t pid = 0;
  OwnedProcess handle;
};

// The app's descendants, each created after its parent, that run the app's exe.
// Found while the app's handle is held, so that its id names no other process.
std::vector<OpenedChild> own_descendants(RunnerApi& api, const AppProcess& app);

// A process of the app's exe created after the app ended, other than `known`.
std::optional<std::uint32_t> new_instance(RunnerApi& api, const AppProcess& app,
                                          const std::vector<std::uint32_t>& known);

// When the app's exe lies in the runner's folder or below it (compared by file
// identity), the other running processes of that exe, in ascending order: none
// of the app's descendants, none of its ancestors (a launcher, a watchdog), none
// of another session or another user. One whose user cannot be read counts.
// Elsewhere (an interpreter that other programs run too) there are none.
std::vector<std::uint32_t> other_copies(RunnerApi& api, const AppProcess& app);

// The process `pid` runs the app's exe.
bool is_copy_of_app(RunnerApi& api, std::uint32_t pid, const AppProcess& app);

}  // namespace fr::runner
