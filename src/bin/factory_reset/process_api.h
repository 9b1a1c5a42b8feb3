// Seam over the process-level Win32 calls of the program entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fr {

class ProcessApi {
 public:
  virtual ~ProcessApi() = default;
  virtual std::u16string command_line() = 0;      // GetCommandLineW
  virtual std::uint32_t current_thread_id() = 0;  // GetCurrentThreadId
  virtual std::optional<std::string> environment_variable(std::string_view name) = 0;
  // One line per frame of the calling thread's stack, without line feeds.
  virtual std::vector<std::string> stack_backtrace(bool full) = 0;
  [[noreturn]] virtual void exit(int status) = 0;  // the C runtime's exit()
  [[noreturn]] virtual void fail_fast(unsigned code) = 0;
};

ProcessApi& windows_process_api();

}  // namespace fr
