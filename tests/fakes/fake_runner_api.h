// Scripted stand-in for start_factory_reset.exe's calls. Every call is recorded
// in order; results come from the public fields set by the test.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/runner_api.h"
#include "win32/win32_facts.h"

namespace fr {

// A process other than the app, as the fake's snapshot and calls show it.
struct FakeProcess {
  std::uint32_t parent = 0;
  std::uint64_t created = 0;
  std::uint64_t ended = 0;
  std::u16string image;
  // wait_process looks at this flag and not at `ended`, so a process whose end time is 0 can still
  // be seen to end.
  bool ends = true;  // a wait on it sees it end
};

// Process handles fall into two groups: those from 0x9000 up that match a pid in `others`, and the
// rest, which are answered from the per-handle maps or taken for the app. File contents live in
// `written` by path, open_files ties each token to its path, and delete_on_close lists the tokens
// whose file goes when close_file is called. Scripted errors are checked before this state
// changes, so a refused call leaves the files as they were.
class FakeRunnerApi final : public RunnerApi {
 public:
  // --- Script ---
  std::u16string line = u"start_factory_reset.exe";
  std::u16string self = u"C:\\Program Files\\Corvantix\\start_factory_reset.exe";
  // Matches the 4321 entry in `others`, as parent_pid matches the 1200 entry. A test that changes
  // either id has to change that entry too if the snapshot is to agree.
  std::uint32_t pid = 4321;
  UtcTime now{2026, 3, 4, 5, 6, 7};
  std::uint32_t parent_pid = 1200;
  std::optional<std::u16string> mark;  // the copy's mark in the environment
  std::map<std::u16string, std::u16string> environment = {
      {u"LOCALAPPDATA", u"C:\\Users\\Zo\u00eb\\AppData\\Local"}};
  bool output_pipe = true;                             // standard output is a pipe
  std::map<std::uint32_t, std::uint32_t> sessions;     // absent: session 1
  // An entry holding nullopt makes same_user return nullopt, while a handle with no entry gives
  // true.
  std::map<ProcessHandle, std::optional<bool>> users;  // absent: the runner's own user
  // Read by position through lock_opens, not used up: {32, 0} makes the first open answer 32 and
  // the second take the lock.
  std::vector<std::uint32_t> lock_errors;  // what each open of the lock meets in turn; then 0
  std::string lock_holder = "777";         // what read_shared finds in a held lock
  std::uint32_t dispose_error = 0;         // set_delete_on_close's answer
  std::map<ProcessHandle, std::u16string> images;  // QueryFullProcessImageNameW
  std::map<ProcessHandle, std::uint32_t> exit_codes;
  OpenedProcess shared{0x500, 0};
  std::vector<CopyRun> copies;  // what each start of the copy gives, in turn
  bool job = false;
  JobLimits limits;
  std::map<ProcessHandle, HandleCheck> handles;  // not listed: not a process
  OpenedProcess opened{0x88, 0};
  WaitResult waited{WaitEnd::ended, 0};
  std::map<ProcessHandle, WaitResult> waits;  // by handle; not listed: `waited`
  ToolRun tool;
  std::uint32_t start_app_error = 0;
  std::map<std::u16string, std::uint32_t> files;  // GetFileAttributesW's answers; absent: 2
  std::optional<std::uint64_t> random = 0x0123456789abcdefULL;
  std::uint32_t create_error = 0;  // CreateFileW(CREATE_NEW)
  std::uint32_t write_error_code = 0;
  std::uint32_t replace_error = 0;             // MoveFileExW's error, whatever is there
  // While entries remain, each move uses one up and replace_error is not looked at. A 0 lets that
  // move go on to the check for an existing target.
  std::vector<std::uint32_t> move_errors;      // each move's error in turn, before the rest
  std::map<std::u16string, bool> folders;      // a folder at the path
  // Calls are counted from 0, and only while this is set: a value of 2 set at the start lets two
  // calls through and fails the third and later ones.
  std::optional<std::size_t> output_fails_at;  // write_output fails from this call on
  std::uint32_t old_report_error = 0;          // CreateFileW of an old report that is there
  std::uint32_t read_error = 0;
  std::uint32_t removable_error = 0;  // check_removable's answer
  std::uint32_t remove_error = 0;
  std::map<std::u16string, FileIdentity> identities;  // absent: error 2
  std::vector<ToolRun> tools;             // each run of the tool in turn; then `tool` for the rest
  std::uint64_t tick = 1000;              // GetTickCount64; sleep_ms moves it on
  std::map<std::u16string, HeldBy> held;  // absent: the system cannot tell (120)
  // The app as its handles (0x88 opened by pid, or any inherited one) tell it.
  std::u16string app_image = u"C:\\Program Files\\Corvantix\\corvantix.exe";
  // Error 0, created at 100, ended at 200. The default runner in `others` was created at 500,
  // after the app ended, and its parent at 50, before the app was created.
  ProcessTimes app_times{0, 100, 200};
  // Every other process, by pid; opened as 0x9000 + pid.
  using Process = FakeProcess;
  // The runner itself and the program that started it are processes too.
  std::map<std::uint32_t, Process> others = {
      {4321, {1200, 500, 0, u"C:\\Program Files\\Corvantix\\start_factory_reset.exe"}},
      {1200, {4, 50, 0, u"C:\\Windows\\explorer.exe"}}};
  // A process that joins `others` once the tool has run this many times.
  std::optional<std::size_t> start_instance_after_runs;
  // The pid and process to add. If `others` already has that pid, insert leaves the existing entry
  // as it is.
  std::pair<std::uint32_t, Process> instance;
  std::function<void()> when_tool_runs;  // while the app is gone: a file appears, say
  std::size_t tool_runs = 0;

  // --- Journal ---
  std::vector<std::string> calls;  // in order, each with its main argument
  std::string output;
  std::string error;
  // Handles that belong to `others` are left out, since close_handle returns before recording
  // them.
  std::vector<ProcessHandle> closed;
  std::u16string tool_exe, tool_line, app_exe, app_line, copy_line;
  std::vector<ProcessHandle> copy_inherited;
  std::vector<bool> copy_breakaway;
  ProcessHandle copy_mark = 0;
  std::uint32_t tool_ms = 0, wait_ms = 0;
  std::vector<std::uint32_t> slept;
  std::uint64_t tool_ms_per_run = 50;  // how long each run of the tool takes
  // Holds every path asked for, including those that create_error refused.
  std::vector<std::u16string> created;
  std::map<std::u16string, std::string> written;  // the files as they stand
  std::map<FileToken, std::u16string> open_files;
  std::vector<FileToken> delete_on_close;
  std::u16string lock_path;  // the lock once taken
  std::size_t lock_opens = 0;
  std::size_t output_calls = 0;

  std::u16string command_line() override { return line; }
  std::u16string own_path() override { return self; }
  std::uint32_t process_id() override { return pid; }
  UtcTime utc_now() override { return now; }
  std::uint64_t tick_ms() override { return tick; }
  void sleep_ms(std::uint32_t milliseconds) override {
    calls.push_back("sleep " + std::to_string(milliseconds));
    slept.push_back(milliseconds);
    tick += milliseconds;
  }
  HeldBy held_by(const std::u16string& path) override {
    const auto found = held.find(path);
    return found == held.end() ? HeldBy{120, {}} : found->second;
  }
  bool write_output(std::string_view text) override {
    if (output_fails_at && output_calls++ >= *output_fails_at) {
      // Refused text goes into the journal but not into `output`.
      calls.push_back("output failed " + std::string(text));
      return false;
    }
    calls.push_back("output " + std::string(text));
    output += text;
    return true;
  }
  void write_error(std::string_view text) override { error += text; }
  bool in_job() override { return job; }
  JobLimits job_limits() override {
    calls.emplace_back("job limits");
    return limits;
  }
  OpenedProcess share_own_process() override {
    calls.emplace_back("share own process");
    return shared;
  }
  CopyRun run_copy(std::u16string command, ProcessHandle own, std::vector<ProcessHandle> inherited,
                   bool breakaway) override {
    calls.emplace_back(breakaway ? "copy" : "copy in the job");
    copy_line = std::move(command);
    copy_mark = own;
    copy_inherited = std::move(inherited);
    copy_breakaway.push_back(breakaway);
    // Copied out because the erase below would leave a reference to the front element dangling.
    const CopyRun run = copies.empty() ? CopyRun{} : copies.front();
    if (!copies.empty()) {
      copies.erase(copies.begin());
    }
    return run;
  }
  std::uint32_t parent_process_id() override { return parent_pid; }
  // The exchange leaves `mark` empty, so a second call returns nullopt.
  std::optional<std::u16string> take_copy_mark() override { return std::exchange(mark, {}); }
  std::optional<std::u16string> environment_value(std::u16string_view name) override {
    const auto found = environment.find(std::u16string(name));
    return found == environment.end() ? std::nullopt : std::optional(found->second);
  }
  bool output_is_pipe() override { return output_pipe; }
  std::optional<std::uint32_t> session_of(std::uint32_t process) override {
    const auto found = sessions.find(process);
    return found == sessions.end() ? 1 : found->second;
  }
  std::optional<bool> same_user(ProcessHandle process) override {
    const auto found = users.find(process);
    return found == users.end() ? std::optional<bool>(true) : found->second;
  }
  // Looks in `others` first, then in `images`, then falls back to the app's image. An entry in
  // `images` therefore cannot override a process from `others`, and an unlisted handle is taken
  // for the app.
  std::u16string process_image(ProcessHandle process) override {
    if (const Process* found = other(process)) {
      return found->image;
    }
    const auto found = images.find(process);
    return found == images.end() ? app_image : found->second;
  }
  std::optional<std::uint32_t> exit_code(ProcessHandle process) override {
    calls.push_back("exit code " + std::to_string(process));
    const auto found = exit_codes.find(process);
    return found == exit_codes.end() ? std::optional<std::uint32_t>(0) : found->second;
  }
  HandleCheck check_handle(ProcessHandle handle) override {
    const auto found = handles.find(handle);
    return found == handles.end() ? HandleCheck{} : found->second;
  }
  // A pid in `others` opens without a journal entry: 1200 gives 0x9000 + 0x4B0 = 0x94B0. Any other
  // pid gives `opened`, so the app needs no fixed pid.
  OpenedProcess open_process(std::uint32_t process) override {
    if (others.contains(process)) {
      return {0x9000 + process, 0};
    }
    calls.push_back("open " + std::to_string(process));
    return opened;
  }
  // Lists `others` alone, so the app is not in the snapshot unless a test adds it there.
  std::vector<ProcessEntry> processes() override {
    std::vector<ProcessEntry> all;
    for (const auto& [id, process] : others) {
      all.push_back({id, process.parent});
    }
    return all;
  }
  // Reverses open_process: 0x94B0 leads back to pid 1200. The lookup comes first, but its result
  // counts only from 0x9000 up, so the app's 0x88 gives nullptr whatever the subtraction yields.
  // Keep other scripted handles below 0x9000, or their offset may match a pid here. The pointer is
  // good only while the entry stays in the map.
  const Process* other(ProcessHandle handle) const {
    const auto found = others.find(static_cast<std::uint32_t>(handle - 0x9000));
    return handle >= 0x9000 && found != others.end() ? &found->second : nullptr;
  }
  ProcessTimes process_times(ProcessHandle process) override {
    if (const Process* found = other(process)) {
      return {0, found->created, found->ended};
    }
    return app_times;
  }
  WaitResult wait_process(ProcessHandle process, std::uint32_t milliseconds) override {
    calls.push_back("wait " + std::to_string(process));
    if (const Process* found = other(process)) {
      return {found->ends ? WaitEnd::ended : WaitEnd::timed_out, 0};
    }
    const auto found = waits.find(process);
    if (found != waits.end()) {
      return found->second;
    }
    // Recorded only when the answer is `waited`; after a wait answered by `others` or `waits`,
    // wait_ms keeps its earlier value. No wait moves `tick`.
    wait_ms = milliseconds;
    return waited;
  }
  void close_handle(ProcessHandle handle) override {
    if (other(handle) != nullptr) {
      return;
    }
    calls.push_back("close " + std::to_string(handle));
    closed.push_back(handle);
  }
  ToolRun run_tool(const std::u16string& exe, std::u16string command,
                   std::uint32_t milliseconds) override {
    calls.emplace_back("run tool");
    tool_exe = exe;
    tool_line = std::move(command);
    tool_ms = milliseconds;
    tick += tool_ms_per_run;
    // An empty optional does not equal any count, so nothing joins by default. A value of 2 adds
    // the instance during the second run.
    if (++tool_runs == start_instance_after_runs) {
      others.insert(instance);
    }
    // Runs after the clock, the count and the new instance are settled but before the result is
    // picked, so the callback can still change `tools` or `tool` for this very run.
    if (when_tool_runs) {
      when_tool_runs();
    }
    if (!tools.empty()) {
      const ToolRun run = tools.front();
      tools.erase(tools.begin());
      return run;
    }
    return tool;
  }
  std::uint32_t start_app(const std::u16string& exe, std::u16string command) override {
    calls.emplace_back("start app");
    app_exe = exe;
    app_line = std::move(command);
    return start_app_error;
  }
  // Answers from `files` alone; a path that is only in `written` is reported as not found.
  std::uint32_t probe_file(const std::u16string& path) override {
    const auto found = files.find(path);
    return found == files.end() ? WIN32_ERROR_FILE_NOT_FOUND : found->second;
  }
  std::optional<std::uint64_t> random_number() override { return random; }
  OpenedFile create_new_file(const std::u16string& path) override {
    calls.emplace_back("create file");
    created.push_back(path);
    if (create_error != 0) {
      return {0, create_error};
    }
    // The token is a base plus the number of files open, so 0x600 when none are. Old reports start
    // from 0x700 and locks from 0x800, which tells them apart in a failing test.
    const FileToken token = 0x600 + open_files.size();
    open_files[token] = path;
    written[path] = "";
    return {token, 0};
  }
  std::uint32_t set_delete_on_close(FileToken file, bool remove) override {
    calls.emplace_back(remove ? "dispose" : "keep");
    if (dispose_error != 0) {
      return dispose_error;
    }
    // Dropping the token first keeps it from being listed twice when the flag is set again, and is
    // all that clearing the flag takes.
    std::erase(delete_on_close, file);
    if (remove) {
      delete_on_close.push_back(file);
    }
    return 0;
  }
  OpenedFile open_lock_file(const std::u16string& path) override {
    calls.emplace_back("open lock");
    const std::uint32_t met = lock_opens < lock_errors.size() ? lock_errors[lock_opens] : 0;
    ++lock_opens;
    if (met != 0) {
      return {0, met};
    }
    lock_path = path;
    const FileToken token = 0x800 + open_files.size();
    open_files[token] = path;
    written[path] = "";
    // The lock starts out marked for deletion, so close_file removes it from `written` unless
    // set_delete_on_close has cleared the mark.
    delete_on_close.push_back(token);
    return {token, 0};
  }
  FileHead read_shared(const std::u16string& /*path*/, std::size_t bytes) override {
    calls.emplace_back("read lock");
    // Answers with error 0 whatever the path. With the default holder, asking for 2 bytes gives
    // "77", and asking for more than 3 gives just "777".
    return {0, lock_holder.substr(0, bytes)};
  }
  std::uint32_t write_file(FileToken file, std::string_view bytes) override {
    calls.emplace_back("write file");
    if (write_error_code == 0) {
      // Replaces the whole content instead of appending. The token must be open, or at() throws
      // std::out_of_range.
      written[open_files.at(file)] = bytes;
    }
    return write_error_code;
  }
  void close_file(FileToken file) override {
    calls.emplace_back("close file");
    // The path has to be looked up before the token leaves open_files. std::erase returns how many
    // entries it dropped; zero means the file was not marked and stays in `written`.
    if (std::erase(delete_on_close, file) != 0) {
      written.erase(open_files.at(file));
    }
    open_files.erase(file);
  }
  OpenedFile open_old_report(const std::u16string& path) override {
    calls.emplace_back("open old report");
    // The order of checks matters: a folder answers access denied, a missing path answers file not
    // found, and old_report_error is reached only for a file that is there.
    if (folders.contains(path)) {
      return {0, WIN32_ERROR_ACCESS_DENIED};
    }
    if (!written.contains(path)) {
      return {0, WIN32_ERROR_FILE_NOT_FOUND};
    }
    if (old_report_error != 0) {
      return {0, old_report_error};
    }
    const FileToken token = 0x700 + open_files.size();
    open_files[token] = path;
    return {token, 0};
  }
  FileHead read_head(FileToken file, std::size_t bytes) override {
    calls.emplace_back("read head");
    if (read_error != 0) {
      return {read_error, {}};
    }
    // Either at() throws if the token is closed or its path has left `written`. A file shorter
    // than `bytes` is no error: substr gives what there is.
    return {0, written.at(open_files.at(file)).substr(0, bytes)};
  }
  std::uint32_t check_removable(FileToken /*file*/) override {
    calls.emplace_back("check removable");
    return removable_error;
  }
  std::uint32_t remove_opened_file(FileToken file) override {
    calls.emplace_back("remove old report");
    if (remove_error == 0) {
      // The file stays in `written` until close_file, so a move onto its path before then still
      // finds it there.
      delete_on_close.push_back(file);
    }
    return remove_error;
  }
  FileIdentity file_identity(const std::u16string& path) override {
    // The app's image has the identity 7, 42 without being listed. Giving another path that pair
    // in `identities` makes it look like the same file, and an entry for the image itself
    // overrides the default.
    if (path == app_image && !identities.contains(path)) {
      return {0, 7, 42};
    }
    const auto found = identities.find(path);
    return found == identities.end() ? FileIdentity{WIN32_ERROR_FILE_NOT_FOUND, 0, 0}
                                     : found->second;
  }
  std::uint32_t move_file(const std::u16string& from, const std::u16string& to) override {
    calls.emplace_back("move file");
    if (!move_errors.empty()) {
      const std::uint32_t met = move_errors.front();
      move_errors.erase(move_errors.begin());
      if (met != 0) {
        return met;
      }
    } else if (replace_error != 0) {
      return replace_error;
    }
    // An existing file or folder at the target blocks the move, so an old report must be marked
    // for removal and closed before a new one can take its name.
    if (written.contains(to) || folders.contains(to)) {
      return WIN32_ERROR_ALREADY_EXISTS;
    }
    // open_files is not updated, so a token opened on `from` would still name the old path; close
    // it before moving.
    written[to] = written[from];
    written.erase(from);
    return 0;
  }
};

}  // namespace fr
