/*
 * Works out which processes belong to the app, so that the runner can wait for them and notice a
 * new start. The app is known by the file identity of its exe, not by its path text, and creation
 * times guard against reused process ids. read_app records both from an open handle;
 * own_descendants and new_instance then compare the system's process list with that record. The
 * caller must fill in the app's end time before new_instance can tell a later start from an
 * earlier one.
 */
#include "bin/start_factory_reset/app_processes.h"

#include <algorithm>

namespace fr::runner {

namespace {

// A process opened for its times and exe: the handle, or 0.
struct Looked {
  ProcessHandle handle = 0;
  ProcessTimes times;
};

// A process that cannot be opened or timed comes back as handle 0 with nothing left open;
// otherwise the caller must close the handle.
Looked look(RunnerApi& api, std::uint32_t pid) {
  const OpenedProcess opened = api.open_process(pid);
  if (opened.handle == 0) {
    return {};
  }
  const ProcessTimes times = api.process_times(opened.handle);
  if (times.error != 0) {
    api.close_handle(opened.handle);
    return {};
  }
  return {opened.handle, times};
}

}  // namespace

bool runs_exe(RunnerApi& api, ProcessHandle process, const FileIdentity& exe) {
  const std::u16string image = api.process_image(process);
  if (image.empty()) {
    return false;
  }
  const FileIdentity identity = api.file_identity(image);
  return identity.error == 0 && identity == exe;
}

std::optional<AppProcess> read_app(RunnerApi& api, ProcessHandle app, std::uint32_t pid) {
  const ProcessTimes times = api.process_times(app);
  const std::u16string image = api.process_image(app);
  // A pid of 0 means that the handle did not tell its process, so there is nothing to look for
  // descendants under.
  if (pid == 0 || times.error != 0 || image.empty()) {
    return std::nullopt;
  }
  const FileIdentity exe = api.file_identity(image);
  if (exe.error != 0) {
    return std::nullopt;
  }
  return AppProcess{pid, exe, times.created, 0};
}

// Walks down the tree over a single process list, so a process started later is not seen. The
// handles returned are still open and are the caller's to close.
std::vector<OpenedChild> own_descendants(RunnerApi& api, const AppProcess& app) {
  const std::vector<ProcessEntry> all = api.processes();
  std::vector<OpenedChild> found;
  // Parents to look under, with their creation times: a child created before its
  // parent names a parent whose id was reused.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> parents = {{app.pid, app.created}};
  std::vector<std::uint32_t> seen = {app.pid};
  while (!parents.empty()) {
    const auto [parent, parent_created] = parents.back();
    parents.pop_back();
    for (const ProcessEntry& entry : all) {
      if (entry.parent_pid != parent ||
          std::find(seen.begin(), seen.end(), entry.pid) != seen.end()) {
        continue;
      }
      const Looked child = look(api, entry.pid);
      // If the parent was created at 50, an entry created at 30 belongs to an earlier holder of
      // that pid and is dropped; equal times are accepted.
      if (child.handle == 0 || child.times.created < parent_created) {
        if (child.handle != 0) {
          api.close_handle(child.handle);
        }
        continue;
      }
      // Recorded before the exe is checked, so an app process below an ended child or another
      // program is still found. The seen list also keeps a loop of parent ids from running
      // forever.
      seen.push_back(entry.pid);
      parents.emplace_back(entry.pid, child.times.created);
      // Never another program the app started: a browser, an editor, a viewer.
      if (child.times.ended == 0 && runs_exe(api, child.handle, app.exe)) {
        found.push_back({entry.pid, child.handle});
      } else {
        api.close_handle(child.handle);
      }
    }
  }
  return found;
}

std::optional<std::uint32_t> new_instance(RunnerApi& api, const AppProcess& app,
                                          const std::vector<std::uint32_t>& known) {
  for (const ProcessEntry& entry : api.processes()) {
    if (entry.pid == app.pid || std::find(known.begin(), known.end(), entry.pid) != known.end()) {
      continue;
    }
    const Looked other = look(api, entry.pid);
    if (other.handle == 0) {
      continue;
    }
    // Strictly later than the app's end: with an end at 1000, a process created at 1000 does not
    // count, and one created at 1001 does.
    const bool instance = other.times.ended == 0 && other.times.created > app.ended &&
                          runs_exe(api, other.handle, app.exe);
    api.close_handle(other.handle);
    if (instance) {
      return entry.pid;
    }
  }
  return std::nullopt;
}

}  // namespace fr::runner
