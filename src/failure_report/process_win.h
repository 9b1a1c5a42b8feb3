// The real process calls, as an object with a fixed address: stateless,
// constant-initialised and never destroyed, so a failure report can reach it
// from the first allocation to the process's end.
#pragma once

#include "failure_report/process_api.h"

namespace fr {

class WindowsProcess final : public ProcessApi {
 public:
  std::u16string command_line() override;
  std::uint32_t current_thread_id() override;
  std::optional<std::size_t> environment_variable(std::string_view name,
                                                  std::span<char16_t> value) override;
  void stack_backtrace(bool full, BacktraceSink& sink) override;
  [[noreturn]] void exit(int status) override;
  [[noreturn]] void fail_fast(unsigned code) override;
};

extern WindowsProcess windows_process;

}  // namespace fr
