// Seam over the Win32 calls that write to standard error.
#pragma once

#include <cstdint>
#include <string_view>

namespace fr {

using NativeHandle = void*;

struct IoResult {
  bool ok;
  std::uint32_t count;  // units or bytes accepted
  std::uint32_t error;  // GetLastError when !ok
};

class ConsoleApi {
 public:
  virtual NativeHandle std_error() = 0;                  // GetStdHandle(STD_ERROR_HANDLE)
  virtual bool is_console(NativeHandle handle) = 0;      // GetConsoleMode succeeds
  virtual std::uint32_t console_output_code_page() = 0;  // GetConsoleOutputCP
  // MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, ...); 0 on failure.
  virtual int utf8_to_wide(std::string_view bytes, char16_t* out, int capacity) = 0;
  virtual IoResult write_console(NativeHandle handle, const char16_t* units,
                                 std::uint32_t count) = 0;  // WriteConsoleW
  virtual IoResult write_file(NativeHandle handle, const char* bytes,
                              std::uint32_t count) = 0;  // WriteFile

 protected:
  // Never deleted through this interface; the real one is never destroyed.
  ~ConsoleApi() = default;
};

}  // namespace fr
