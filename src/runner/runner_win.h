// The real calls of start_factory_reset.exe, as an object with a fixed address:
// stateless, constant-initialised and never destroyed.
#pragma once

#include "runner/runner_api.h"

namespace fr {

// Files and processes are handed out as plain numbers that do not close themselves. A FileToken
// goes back through close_file, a handle from share_own_process or open_process through
// close_handle. A failed open gives the number 0 together with the system's error.
class WindowsRunner final : public RunnerApi {
 public:
  std::u16string command_line() override;
  std::u16string own_path() override;
  std::uint32_t process_id() override;
  UtcTime utc_now() override;
  std::uint64_t tick_ms() override;
  void sleep_ms(std::uint32_t milliseconds) override;
  bool write_output(std::string_view text) override;
  void write_error(std::string_view text) override;
  bool in_job() override;
  JobLimits job_limits() override;
  OpenedProcess share_own_process() override;
  // Blocks until the copy reports ready or ends; there is no time limit.
  CopyRun run_copy(std::u16string command_line, ProcessHandle own,
                   std::vector<ProcessHandle> inherited, bool breakaway) override;
  // Works once: the first call clears the variable, so a second finds nothing.
  std::optional<std::u16string> take_copy_mark() override;
  std::optional<std::u16string> environment_value(std::u16string_view name) override;
  bool output_is_pipe() override;
  std::uint32_t parent_process_id() override;
  std::u16string process_image(ProcessHandle process) override;
  std::optional<std::uint32_t> exit_code(ProcessHandle process) override;
  std::vector<ProcessEntry> processes() override;
  ProcessTimes process_times(ProcessHandle process) override;
  std::optional<std::uint32_t> session_of(std::uint32_t pid) override;
  std::optional<bool> same_user(ProcessHandle process) override;
  HandleCheck check_handle(ProcessHandle value) override;
  OpenedProcess open_process(std::uint32_t pid) override;
  WaitResult wait_process(ProcessHandle process, std::uint32_t milliseconds) override;
  void close_handle(ProcessHandle handle) override;
  // Unlike run_copy this has a time limit, after which the tool is terminated.
  ToolRun run_tool(const std::u16string& exe, std::u16string command_line,
                   std::uint32_t milliseconds) override;
  std::uint32_t start_app(const std::u16string& exe, std::u16string command_line) override;
  std::uint32_t probe_file(const std::u16string& path) override;
  std::optional<std::uint64_t> random_number() override;
  OpenedFile create_new_file(const std::u16string& path) override;
  std::uint32_t set_delete_on_close(FileToken file, bool remove) override;
  OpenedFile open_lock_file(const std::u16string& path) override;
  FileHead read_shared(const std::u16string& path, std::size_t bytes) override;
  std::uint32_t write_file(FileToken file, std::string_view bytes) override;
  void close_file(FileToken file) override;
  std::uint32_t move_file(const std::u16string& from, const std::u16string& to) override;
  // Reading, checking and removing then go through the returned token, so they act on the file
  // that was opened even if its path changes meanwhile.
  OpenedFile open_old_report(const std::u16string& path) override;
  FileHead read_head(FileToken file, std::size_t bytes) override;
  std::uint32_t check_removable(FileToken file) override;
  // The name is freed no earlier than close_file, so close the token before moving a new file
  // there.
  std::uint32_t remove_opened_file(FileToken file) override;
  FileIdentity file_identity(const std::u16string& path) override;
  HeldBy held_by(const std::u16string& path) override;
};

// Defined with constinit, so it is ready before other static initialisers run.
extern WindowsRunner windows_runner;

}  // namespace fr
