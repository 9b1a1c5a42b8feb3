/*
 * Passes the ConsoleApi calls on to Win32 and turns their results into plain values. write_stderr
 * picks the path: is_console and the code page decide between UTF-16 through write_console and raw
 * bytes through write_file.
 */
#include "console/console_win.h"

#include <windows.h>

#include "win32/win32_facts.h"

namespace fr {

constinit WindowsConsole windows_console;

// The values the console writer compares with, as <windows.h> has them.
static_assert(WIN32_CP_UTF8 == CP_UTF8);
static_assert(WIN32_ERROR_NO_UNICODE_TRANSLATION == ERROR_NO_UNICODE_TRANSLATION);

NativeHandle WindowsConsole::std_error() { return GetStdHandle(STD_ERROR_HANDLE); }

bool WindowsConsole::is_console(NativeHandle handle) {
  DWORD mode = 0;
  // GetConsoleMode fails on a file or pipe, which is how redirected output is told apart.
  return GetConsoleMode(handle, &mode) != 0;
}

std::uint32_t WindowsConsole::console_output_code_page() { return GetConsoleOutputCP(); }

int WindowsConsole::utf8_to_wide(std::string_view bytes, char16_t* out, int capacity) {
  // Malformed UTF-8 gives 0 instead of replacement characters. The length is explicit, so no
  // terminator is needed or written.
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                             static_cast<int>(bytes.size()), reinterpret_cast<wchar_t*>(out),
                             capacity);
}

IoResult WindowsConsole::write_console(NativeHandle handle, const char16_t* units,
                                       std::uint32_t count) {
  DWORD written = 0;
  if (WriteConsoleW(handle, units, count, &written, nullptr) == 0) {
    return {false, 0, GetLastError()};
  }
  return {true, written, 0};
}

IoResult WindowsConsole::write_file(NativeHandle handle, const char* bytes, std::uint32_t count) {
  DWORD written = 0;
  if (WriteFile(handle, bytes, count, &written, nullptr) == 0) {
    return {false, 0, GetLastError()};
  }
  return {true, written, 0};
}

}  // namespace fr
