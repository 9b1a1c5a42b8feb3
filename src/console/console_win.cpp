#include <windows.h>

#include "console/console_api.h"
#include "win32/win32_facts.h"

namespace fr {

namespace {

// The values the console writer compares with, as <windows.h> has them.
static_assert(WIN32_CP_UTF8 == CP_UTF8);
static_assert(WIN32_ERROR_NO_UNICODE_TRANSLATION == ERROR_NO_UNICODE_TRANSLATION);

class WindowsConsole final : public ConsoleApi {
 public:
  NativeHandle std_error() override { return GetStdHandle(STD_ERROR_HANDLE); }
  bool is_console(NativeHandle handle) override {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
  }
  std::uint32_t console_output_code_page() override { return GetConsoleOutputCP(); }
  int utf8_to_wide(std::string_view bytes, char16_t* out, int capacity) override {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                               static_cast<int>(bytes.size()), reinterpret_cast<wchar_t*>(out),
                               capacity);
  }
  IoResult write_console(NativeHandle handle, const char16_t* units, std::uint32_t count) override {
    DWORD written = 0;
    if (WriteConsoleW(handle, units, count, &written, nullptr) == 0) {
      return {false, 0, GetLastError()};
    }
    return {true, written, 0};
  }
  IoResult write_file(NativeHandle handle, const char* bytes, std::uint32_t count) override {
    DWORD written = 0;
    if (WriteFile(handle, bytes, count, &written, nullptr) == 0) {
      return {false, 0, GetLastError()};
    }
    return {true, written, 0};
  }
};

}  // namespace

ConsoleApi& windows_console_api() {
  static WindowsConsole api;
  return api;
}

}  // namespace fr
