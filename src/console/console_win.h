// The real console calls, as an object with a fixed address: stateless,
// constant-initialised and never destroyed, so a failure report can reach it
// from the first allocation to the process's end.
#pragma once

#include "console/console_api.h"

namespace fr {

class WindowsConsole final : public ConsoleApi {
 public:
  NativeHandle std_error() override;
  bool is_console(NativeHandle handle) override;
  std::uint32_t console_output_code_page() override;
  int utf8_to_wide(std::string_view bytes, char16_t* out, int capacity) override;
  IoResult write_console(NativeHandle handle, const char16_t* units, std::uint32_t count) override;
  IoResult write_file(NativeHandle handle, const char* bytes, std::uint32_t count) override;
};

extern WindowsConsole windows_console;

}  // namespace fr
