// Stands in for factory_reset.exe where the real tool cannot be made to
// misbehave, for the example caller's end-to-end tests. Test code only.
// FR_STAND_IN chooses what it does:
//   silent   exits 0 and prints nothing
//   hang     never ends
//   report   prints a failure report whose message is FR_STAND_IN_MESSAGE,
//            quoted by the tool's own rules, and exits 101
//   completed-101  prints the tool's completion line, yet exits 101

#include <windows.h>

#include <string>
#include <string_view>

#include "failure_report/quote_escaped.h"
#include "tool_lines/tool_lines.h"

namespace {

std::wstring variable(const wchar_t* name) {
  std::wstring value(32767, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
  return value;
}

void write_stderr(std::string_view text) {
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &done,
            nullptr);
}

}  // namespace

int wmain() {
  const std::wstring mode = variable(L"FR_STAND_IN");
  if (mode == L"silent") return 0;
  if (mode == L"hang") {
    for (;;) Sleep(INFINITE);
  }
  if (mode == L"completed-101") {
    write_stderr(std::string(fr::COMPLETION_LINE) + "\n");
    return 101;
  }
  if (mode == L"report") {
    const std::wstring message = variable(L"FR_STAND_IN_MESSAGE");
    const std::u16string units(message.begin(), message.end());
    write_stderr("\nthread 'main' (1) panicked at stand_in_tool.cpp:1:1:\n" +
                 std::string(fr::RESET_FAILED_PREFIX) + fr::quote_escaped(units) + "\n");
    return 101;
  }
  return 64;
}
