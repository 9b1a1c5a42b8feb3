// Seam over the Win32 calls of start_factory_reset.exe, by concern: processes
// and the copy, files, and who holds a file. One real object (and one fake)
// implements them all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fr {

// A process handle as the system gives it; 0 is none.
using ProcessHandle = std::uintptr_t;
// An open file; 0 is none.
using FileToken = std::uintptr_t;

struct OpenedProcess {
  ProcessHandle handle = 0;  // 0 when it could not be opened
  std::uint32_t error = 0;   // GetLastError then
};

// What a handle value given on the command line stands for.
enum class HandleKind : std::uint8_t { other_process, own_process, not_a_process };

struct HandleCheck {
  HandleKind kind = HandleKind::not_a_process;
  std::uint32_t pid = 0;  // GetProcessId; 0 when the handle's rights do not allow it
};

enum class WaitEnd : std::uint8_t { ended, timed_out, failed };

struct WaitResult {
  WaitEnd end = WaitEnd::failed;
  std::uint32_t error = 0;  // WaitEnd::failed: GetLastError
};

// One run of the tool with its standard error on a pipe.
struct ToolRun {
  std::uint32_t start_error = 0;  // not 0: it never started
  bool timed_out = false;         // ended by the runner after the limit
  std::uint32_t exit_status = 0;  // when it ended by itself
  std::string standard_error;     // all it wrote there
};

// The runner's copy, which carries on once the first runner has passed on its "ready".
struct CopyRun {
  std::uint32_t start_error = 0;  // not 0: CreateProcessW's error; it never started
  bool said_ready = false;        // it wrote "ready" first; it was not waited for after
  bool ready_passed_on = false;   // and that "ready" reached this runner's output in full
  std::uint32_t exit_status = 0;  // otherwise: how it ended
};

struct JobLimits {
  std::uint32_t error = 0;  // not 0: QueryInformationJobObject failed
  std::uint32_t flags = 0;  // LimitFlags of the innermost job
};

struct OpenedFile {
  FileToken file = 0;
  std::uint32_t error = 0;
};

struct FileHead {
  std::uint32_t error = 0;
  std::string bytes;  // the first bytes, fewer when the file is shorter
};

// What names one file, whatever the path's text: its volume and its index there.
struct FileIdentity {
  std::uint32_t error = 0;  // not 0: it could not be read
  std::uint32_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// UTC, as GetSystemTime gives it.
struct UtcTime {
  std::uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// One process of a snapshot of all.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;  // the id its creator had, which may have been reused since
};

// GetProcessTimes, in 100 ns units since 1601.
struct ProcessTimes {
  std::uint32_t error = 0;
  std::uint64_t created = 0;
  std::uint64_t ended = 0;  // 0 while it runs
};

// A process that holds a file, as the Restart Manager names it.
struct Holder {
  std::u16string name;
  std::uint32_t pid = 0;
};

struct HeldBy {
  std::uint32_t error = 0;  // not 0: the system cannot tell (120 where it has no such list)
  std::vector<Holder> holders;
};

// The runner as a process: its command line, clock, output and environment, its
// job and its copy, other processes (the app, the tool, the app started again).
class RunnerProcesses {
 public:
  virtual std::u16string command_line() = 0;  // GetCommandLineW
  virtual std::u16string own_path() = 0;      // GetModuleFileNameW(NULL)
  virtual std::uint32_t process_id() = 0;     // GetCurrentProcessId
  virtual UtcTime utc_now() = 0;              // GetSystemTime
  virtual std::uint64_t tick_ms() = 0;        // GetTickCount64
  virtual void sleep_ms(std::uint32_t milliseconds) = 0;
  // Standard output and error (there may be none). True when all of `text` was written.
  virtual bool write_output(std::string_view text) = 0;
  virtual void write_error(std::string_view text) = 0;

  // IsProcessInJob(GetCurrentProcess(), NULL): a failure counts as in a job.
  virtual bool in_job() = 0;
  // QueryInformationJobObject(NULL, JobObjectBasicLimitInformation).
  virtual JobLimits job_limits() = 0;
  // The runner's own process (SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION),
  // duplicated as an inheritable handle for its copy.
  virtual OpenedProcess share_own_process() = 0;
  // Starts this exe with `command_line`, CREATE_NO_WINDOW (and CREATE_BREAKAWAY_FROM_JOB
  // when `breakaway`), two pipes of its own as its standard output and error, and
  // `inherited` as the only handles it inherits besides, `own` among them. `own`
  // goes in the copy's mark, an environment variable of its own. Passes on what it
  // writes until it ends or has written "ready".
  virtual CopyRun run_copy(std::u16string command_line, ProcessHandle own,
                           std::vector<ProcessHandle> inherited, bool breakaway) = 0;
  // The copy's mark, taken out of the environment at once so that neither the tool
  // nor the app started again inherits it: its text (which may be empty), or none.
  virtual std::optional<std::u16string> take_copy_mark() = 0;
  // GetEnvironmentVariableW: the value (which may be empty), or none when it is not set.
  virtual std::optional<std::u16string> environment_value(std::u16string_view name) = 0;
  // GetFileType of standard output is FILE_TYPE_PIPE.
  virtual bool output_is_pipe() = 0;
  // The process that started this one (its id when this one was created).
  virtual std::uint32_t parent_process_id() = 0;
  // QueryFullProcessImageNameW: the exe a process runs; empty when it cannot be read.
  virtual std::u16string process_image(ProcessHandle process) = 0;
  // CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS): every process now; empty when it fails.
  virtual std::vector<ProcessEntry> processes() = 0;
  virtual ProcessTimes process_times(ProcessHandle process) = 0;
  // ProcessIdToSessionId; none when it fails.
  virtual std::optional<std::uint32_t> session_of(std::uint32_t pid) = 0;
  // Whether the process's token has the runner's own user; none when it cannot be read.
  virtual std::optional<bool> same_user(ProcessHandle process) = 0;
  // GetExitCodeProcess of a process that has ended.
  virtual std::optional<std::uint32_t> exit_code(ProcessHandle process) = 0;

  // The object type of `handle` (which needs no access right) and, when the
  // handle's rights allow it, its process id.
  virtual HandleCheck check_handle(ProcessHandle handle) = 0;
  // OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid).
  virtual OpenedProcess open_process(std::uint32_t pid) = 0;
  virtual WaitResult wait_process(ProcessHandle process, std::uint32_t milliseconds) = 0;
  virtual void close_handle(ProcessHandle handle) = 0;

  // Starts `exe` with CREATE_NO_WINDOW, a pipe's write end as its standard error and
  // nothing else inherited; reads the pipe until it ends, ending it with
  // TerminateProcess after `milliseconds`.
  virtual ToolRun run_tool(const std::u16string& exe, std::u16string command_line,
                           std::uint32_t milliseconds) = 0;
  // Starts `exe` as a normal process inheriting no handle, not waited for: 0 or the error.
  virtual std::uint32_t start_app(const std::u16string& exe, std::u16string command_line) = 0;

 protected:
  // Never deleted through this interface; the real one is never destroyed.
  ~RunnerProcesses() = default;
};

// The runner's files: the report and its temporary file, the lock, a file's
// identity and whether something is at a path.
class RunnerFiles {
 public:
  // GetFileAttributesW: 0 when something is at `path`, else GetLastError.
  virtual std::uint32_t probe_file(const std::u16string& path) = 0;
  // The system's random source (rand_s); empty when it fails.
  virtual std::optional<std::uint64_t> random_number() = 0;
  // CreateFileW(GENERIC_WRITE | DELETE, no sharing, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT).
  virtual OpenedFile create_new_file(const std::u16string& path) = 0;
  // SetFileInformationByHandle(FileDispositionInfo): the file goes as its handle
  // closes (`remove`), or stays after all. 0 or the error.
  virtual std::uint32_t set_delete_on_close(FileToken file, bool remove) = 0;
  // The lock: CreateFileW(GENERIC_WRITE | DELETE, FILE_SHARE_READ, CREATE_ALWAYS,
  // FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT), so that it goes with
  // the process however that ends.
  virtual OpenedFile open_lock_file(const std::u16string& path) = 0;
  // Up to `bytes` from the start of a file that another process holds open:
  // CreateFileW(GENERIC_READ, all sharing, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT).
  virtual FileHead read_shared(const std::u16string& path, std::size_t bytes) = 0;
  // WriteFile to the end, then FlushFileBuffers: 0 or the error.
  virtual std::uint32_t write_file(FileToken file, std::string_view bytes) = 0;
  virtual void close_file(FileToken file) = 0;
  // CreateFileW(DELETE | FILE_READ_DATA | FILE_READ_ATTRIBUTES, no sharing, OPEN_EXISTING,
  // FILE_FLAG_OPEN_REPARSE_POINT): a link there is opened, not followed.
  virtual OpenedFile open_old_report(const std::u16string& path) = 0;
  // ReadFile of up to `bytes` from the start.
  virtual FileHead read_head(FileToken file, std::size_t bytes) = 0;
  // 0 when remove_opened_file can remove the file (a read-only one only where the
  // system ignores the attribute on deletion), else the error it would meet.
  // Changes nothing.
  virtual std::uint32_t check_removable(FileToken file) = 0;
  // Marks the file to be deleted as its handle closes, a read-only one too: 0 or the error.
  virtual std::uint32_t remove_opened_file(FileToken file) = 0;
  // GetFileInformationByHandle on the file at `path` (a link followed).
  virtual FileIdentity file_identity(const std::u16string& path) = 0;
  // MoveFileExW(MOVEFILE_WRITE_THROUGH), which never replaces: 0 or the error.
  virtual std::uint32_t move_file(const std::u16string& from, const std::u16string& to) = 0;

 protected:
  // Never deleted through this interface; the real one is never destroyed.
  ~RunnerFiles() = default;
};

// Who holds a file, where the system can tell.
class FileHolders {
 public:
  // The processes that hold the file at `path`, from the Restart Manager, which is
  // loaded from System32 only when asked.
  virtual HeldBy held_by(const std::u16string& path) = 0;

 protected:
  // Never deleted through this interface; the real one is never destroyed.
  ~FileHolders() = default;
};

// All of the runner's calls: each part of the run takes the part it needs.
class RunnerApi : public RunnerProcesses, public RunnerFiles, public FileHolders {
 protected:
  ~RunnerApi() = default;
};

}  // namespace fr
