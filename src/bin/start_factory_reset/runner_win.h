// The real calls of start_factory_reset.exe, as an object with a fixed address:
// stateless, constant-initialised and never destroyed.
#pragma once

#include "bin/start_factory_reset/runner_api.h"

namespace fr {

// Puts Win32 behind RunnerApi, the interface through which run and its helpers reach the system. A
// handle from open_process passes to the caller, who may give it to wait_process and must end it
// with close_handle. run_tool and start_app close the process handles they create themselves.
class WindowsRunner final : public RunnerApi {
 public:
  std::u16string command_line() override;
  std::u16string own_path() override;
  std::uint32_t process_id() override;
  void write_output(std::string_view text) override;
  void write_error(std::string_view text) override;
  OpenedProcess open_process(std::uint32_t pid) override;
  WaitResult wait_process(ProcessHandle process, std::uint32_t milliseconds) override;
  void close_handle(ProcessHandle handle) override;
  ToolRun run_tool(const std::u16string& exe, std::u16string command_line,
                   std::uint32_t milliseconds) override;
  std::uint32_t start_app(const std::u16string& exe, std::u16string command_line) override;
  FileState file_state(const std::u16string& path) override;
  std::uint32_t write_file(const std::u16string& path, std::string_view bytes) override;
  std::uint32_t replace_file(const std::u16string& from, const std::u16string& to) override;
  void delete_file(const std::u16string& path) override;
};

// Defined with constinit, so it can be used before dynamic initialisers have run.
extern WindowsRunner windows_runner;

}  // namespace fr
