// Seam over the Win32 calls of start_factory_reset.exe: processes, the tool's
// pipe, the report file and its own standard handles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fr {

// A process handle as the system gives it; 0 is none.
using ProcessHandle = std::uintptr_t;

struct OpenedProcess {
  ProcessHandle handle = 0;  // 0 when it could not be opened
  std::uint32_t error = 0;   // GetLastError then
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

enum class FileState : std::uint8_t { present, absent, unknown };

class RunnerApi {
 public:
  virtual std::u16string command_line() = 0;  // GetCommandLineW
  virtual std::u16string own_path() = 0;      // GetModuleFileNameW(NULL)
  virtual std::uint32_t process_id() = 0;     // GetCurrentProcessId
  // Standard output and error; a write that fails is dropped (there may be none).
  virtual void write_output(std::string_view text) = 0;
  virtual void write_error(std::string_view text) = 0;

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

  // GetFileAttributesW: present, absent (file or path not found) or unknown.
  virtual FileState file_state(const std::u16string& path) = 0;
  // CreateFileW(CREATE_ALWAYS), WriteFile, FlushFileBuffers: 0 or the error.
  virtual std::uint32_t write_file(const std::u16string& path, std::string_view bytes) = 0;
  // MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH): 0 or the error.
  virtual std::uint32_t replace_file(const std::u16string& from, const std::u16string& to) = 0;
  virtual void delete_file(const std::u16string& path) = 0;

 protected:
  // Never deleted through this interface; the real one is never destroyed.
  ~RunnerApi() = default;
};

}  // namespace fr
