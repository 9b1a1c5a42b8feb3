/*
 * Finds the processes that belong to the app by walking snapshots of the process list. Parent ids
 * alone prove little, because Windows gives ids out again, so the walks up and down the tree also
 * compare creation times. read_app makes the AppProcess that the searches start from; look opens a
 * candidate, and runs_exe compares its exe with the app's by file identity, not by path. A process
 * that cannot be opened, or whose exe cannot be read, is passed over without an error.
 */
#include "runner/app_processes.h"

#include <algorithm>
#include <string_view>

namespace fr::runner {

namespace {

bool contains(const std::vector<std::uint32_t>& pids, std::uint32_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Each of the app's descendants, each created after its parent (else its parent's
// id was reused), given to `visit` with its handle, which it may keep.
template <typename Visit>
void each_descendant(RunnerApi& api, const std::vector<ProcessEntry>& all, const AppProcess& app,
                     Visit visit) {
  // A stack that starts with the app: grandchildren are reached through each child that was
  // accepted, so a child that cannot be opened hides its own children too.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> parents = {{app.pid, app.created}};
  std::vector<std::uint32_t> seen = {app.pid};
  while (!parents.empty()) {
    const auto [parent, parent_created] = parents.back();
    parents.pop_back();
    for (const ProcessEntry& entry : all) {
      if (entry.parent_pid != parent || contains(seen, entry.pid)) {
        continue;
      }
      Looked child = look(api, entry.pid);
      // With the parent created at 50, an entry created at 40 was started by an earlier process of
      // the same id. Equal times pass.
      if (!child.handle || child.times.created < parent_created) {
        continue;
      }
      seen.push_back(entry.pid);
      parents.emplace_back(entry.pid, child.times.created);
      visit(entry.pid, child);
    }
  }
}

// The app's ancestors that run its exe, each created before its child.
std::vector<std::uint32_t> same_exe_ancestors(RunnerApi& api, const std::vector<ProcessEntry>& all,
                                              const AppProcess& app) {
  std::vector<std::uint32_t> found;
  std::uint32_t child = app.pid;
  std::uint64_t child_created = app.created;
  // Reused ids could make the parent links run in a circle; no real chain is longer than the list,
  // so its size bounds the climb.
  for (std::size_t steps = 0; steps < all.size(); ++steps) {
    const auto entry =
        std::find_if(all.begin(), all.end(), [&](const ProcessEntry& e) { return e.pid == child; });
    if (entry == all.end() || entry->parent_pid == 0 || entry->parent_pid == child) {
      break;
    }
    const Looked parent = look(api, entry->parent_pid);
    if (!parent.handle || parent.times.created > child_created) {
      break;
    }
    // An ancestor of another exe is left out of the result, but the climb goes on, so a launcher
    // above a shell is still found.
    if (runs_exe(api, parent.handle.get(), app.exe)) {
      found.push_back(entry->parent_pid);
    }
    child = entry->parent_pid;
    child_created = parent.times.created;
  }
  return found;
}

// The folder that holds `path`, or empty at its root.
std::u16string_view folder_of(std::u16string_view path) {
  const std::size_t end = path.find_last_of(u"\\/");
  return end == std::u16string_view::npos ? std::u16string_view() : path.substr(0, end);
}

// The exe lies in the runner's folder or a folder below it: an app installed
// with its runner, in versioned subfolders too.
bool lies_with_runner(RunnerApi& api, std::u16string_view image) {
  const FileIdentity runners = api.file_identity(std::u16string(folder_of(api.own_path())));
  if (runners.error != 0) {
    return false;
  }
  // For C:\App\v2\app.exe with the runner in C:\App, this tries C:\App\v2, then C:\App, which
  // matches. A folder that cannot be identified is passed by, and an empty folder_of ends the
  // climb.
  for (std::u16string_view folder = folder_of(image); !folder.empty(); folder = folder_of(folder)) {
    std::u16string probe(folder);
    if (probe.size() == 2 && probe[1] == u':') {
      probe += u'\\';  // "C:" alone is the drive's current folder
    }
    const FileIdentity identity = api.file_identity(probe);
    if (identity.error == 0 && identity == runners) {
      return true;
    }
  }
  return false;
}

}  // namespace

Looked look(RunnerProcesses& api, std::uint32_t pid) {
  const OpenedProcess opened = api.open_process(pid);
  if (opened.handle == 0) {
    return {};
  }
  // Owned before the times are read, so that the early return below closes it. It keeps a pointer
  // to api, which must outlive it.
  OwnedProcess handle(opened.handle, CloseProcess{&api});
  const ProcessTimes times = api.process_times(opened.handle);
  if (times.error != 0) {
    return {};
  }
  return {std::move(handle), times};
}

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
  std::u16string image = api.process_image(app);
  if (pid == 0 || times.error != 0 || image.empty()) {
    return std::nullopt;
  }
  const FileIdentity exe = api.file_identity(image);
  if (exe.error != 0) {
    return std::nullopt;
  }
  return AppProcess{pid, std::move(image), exe, times.created, 0};
}

std::vector<OpenedChild> own_descendants(RunnerApi& api, const AppProcess& app) {
  std::vector<OpenedChild> found;
  // The exe is tested here and not in the walk, so an app process started through another program
  // is still found. The handle moves into the result, and while it is held the id cannot be
  // reused.
  each_descendant(api, api.processes(), app, [&](std::uint32_t pid, Looked& child) {
    // Never another program the app started: a browser, an editor, a viewer.
    if (child.times.ended == 0 && runs_exe(api, child.handle.get(), app.exe)) {
      found.push_back({pid, std::move(child.handle)});
    }
  });
  return found;
}

std::optional<std::uint32_t> new_instance(RunnerApi& api, const AppProcess& app,
                                          const std::vector<std::uint32_t>& known) {
  for (const ProcessEntry& entry : api.processes()) {
    if (entry.pid == app.pid || contains(known, entry.pid)) {
      continue;
    }
    const Looked other = look(api, entry.pid);
    // app.ended must be filled in before this call: read_app leaves it 0, and then a copy that ran
    // beside the app all along would pass as new.
    if (other.handle && other.times.ended == 0 && other.times.created > app.ended &&
        runs_exe(api, other.handle.get(), app.exe)) {
      return entry.pid;
    }
  }
  return std::nullopt;
}

std::vector<std::uint32_t> other_copies(RunnerApi& api, const AppProcess& app) {
  if (!lies_with_runner(api, app.image)) {
    return {};
  }
  const std::vector<ProcessEntry> all = api.processes();
  std::vector<std::uint32_t> skip = same_exe_ancestors(api, all, app);
  each_descendant(api, all, app, [&](std::uint32_t pid, Looked&) { skip.push_back(pid); });
  skip.push_back(app.pid);
  skip.push_back(api.process_id());
  const std::optional<std::uint32_t> own_session = api.session_of(api.process_id());
  std::vector<std::uint32_t> found;
  for (const ProcessEntry& entry : all) {
    if (contains(skip, entry.pid)) {
      continue;
    }
    const Looked other = look(api, entry.pid);
    if (!other.handle || other.times.ended != 0 || !runs_exe(api, other.handle.get(), app.exe)) {
      continue;
    }
    const std::optional<std::uint32_t> session = api.session_of(entry.pid);
    // Only two known and different sessions rule a process out; an unreadable one leaves it
    // counted.
    if (session && own_session && *session != *own_session) {
      continue;
    }
    // Another user's copy works on that user's files; an unknown user counts.
    const std::optional<bool> same_user = api.same_user(other.handle.get());
    if (same_user.has_value() && !*same_user) {
      continue;
    }
    found.push_back(entry.pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool is_copy_of_app(RunnerApi& api, std::uint32_t pid, const AppProcess& app) {
  const Looked other = look(api, pid);
  // Unlike in other_copies, whether the process has ended is not looked at.
  return other.handle && runs_exe(api, other.handle.get(), app.exe);
}

}  // namespace fr::runner
