// Stands in for an app that runs the reset in place with the example's own code
// built in, while another part of it starts a child that inherits every
// inheritable handle. Test code only.
//
//   other-child <tool> <s>     runs the example's run_factory_reset on <tool>; with
//                              <s> > 0, just before the tool starts, it starts
//                              another child with bInheritHandles and no handle list
//                              that lives <s> seconds. Prints whether the reset
//                              completed, how long the call took and whether that
//                              child still runs
//   sleep <s>                  sleeps

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

HANDLE g_other_child = nullptr;
DWORD g_other_child_seconds = 0;

std::wstring self_path() {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return self;
}

// What another part of the app might do while the reset call runs: start a child
// that inherits every inheritable handle.
BOOL WINAPI create_process_beside_another(LPCWSTR application, LPWSTR command_line,
                                          LPSECURITY_ATTRIBUTES process_attributes,
                                          LPSECURITY_ATTRIBUTES thread_attributes,
                                          BOOL inherit_handles, DWORD flags, LPVOID environment,
                                          LPCWSTR directory, LPSTARTUPINFOW startup,
                                          LPPROCESS_INFORMATION info) {
  if (g_other_child_seconds != 0) {
    const std::wstring self = self_path();
    std::wstring line = L"\"" + self + L"\" sleep " + std::to_wstring(g_other_child_seconds);
    STARTUPINFOW plain{};
    plain.cb = sizeof plain;
    PROCESS_INFORMATION other{};
    if (CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &plain, &other) == FALSE) {
      std::printf("other child not started: error %lu\n", GetLastError());
      ExitProcess(4);
    }
    CloseHandle(other.hThread);
    g_other_child = other.hProcess;
  }
  return CreateProcessW(application, command_line, process_attributes, thread_attributes,
                        inherit_handles, flags, environment, directory, startup, info);
}

}  // namespace

#define CreateProcessW create_process_beside_another
#define wmain example_wmain
#include "reset_in_place.cpp"
#undef CreateProcessW
#undef wmain

namespace {

int call_beside_other_child(const std::wstring& tool, const wchar_t* seconds) {
  g_other_child_seconds = static_cast<DWORD>(std::wcstoul(seconds, nullptr, 10));
  const ULONGLONG start = GetTickCount64();
  const ResetRun r = run_factory_reset(tool, false, 60000);
  const ULONGLONG took = GetTickCount64() - start;
  const char* other = "none";
  if (g_other_child != nullptr) {
    other = WaitForSingleObject(g_other_child, 0) == WAIT_TIMEOUT ? "running" : "ended";
    TerminateProcess(g_other_child, 0);
  }
  if (r.start_error != 0) {
    std::printf("not started: error %lu\n", r.start_error);
    return 4;
  }
  std::printf("completed %d\ncall %llu ms\nother child: %s\n", r.succeeded(false) ? 1 : 0,
              static_cast<unsigned long long>(took), other);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"other-child" && argc == 4) return call_beside_other_child(argv[2], argv[3]);
  if (command == L"sleep" && argc == 3) {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) * 1000);
    return 0;
  }
  return 64;
}
