// Stands in for the app in the example caller's end-to-end tests, with the
// example's own code built in. Test code only.
//
//   hand-off <runner> <file>   holds <file> open without sharing, as the app holds
//                              its database; starts the runner with --after-handle
//                              and an inherited handle to this process, and
//                              --restart naming this exe; also starts a
//                              watcher that prints "runner status <n>" when the
//                              runner ends; prints "app: exiting", waits 3 s
//                              and exits
//   watch <handle>             waits for that process, prints "runner status <n>"
//   other-child <tool> <s>     runs the example's run_factory_reset on <tool>; with
//                              <s> > 0, just before the tool starts, it starts
//                              another child with bInheritHandles and no handle list
//                              that lives <s> seconds. Prints the outcome, how long
//                              the call took and whether that child still runs
//   sleep <s>                  sleeps
//   --factory-reset-outcome=…  started again by the runner: writes its arguments,
//                              one a line, to the file FR_STAND_IN_RESTARTED names

#include <windows.h>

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
#include "start_factory_reset.cpp"
#undef CreateProcessW
#undef wmain

namespace {

HANDLE inheritable_copy(HANDLE handle, DWORD access) {
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, access, TRUE,
                  access == 0 ? DUPLICATE_SAME_ACCESS : 0);
  return copy;
}

// Starts `command_line` inheriting exactly `handles`, standard output among them.
HANDLE start_with(const std::wstring& command_line, const std::wstring& exe, HANDLE out,
                  std::vector<HANDLE> handles) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION info{};
  if (const DWORD error =
          create_process_inheriting(exe, command_line, 0, startup, std::move(handles), info)) {
    SetLastError(error);
    return nullptr;
  }
  CloseHandle(info.hThread);
  return info.hProcess;
}

int hand_off(const std::wstring& runner, const std::wstring& held) {
  const Handle file(CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    std::printf("app: cannot hold the file: error %lu\n", GetLastError());
    return 2;
  }
  std::fflush(stdout);
  const HANDLE out = inheritable_copy(GetStdHandle(STD_OUTPUT_HANDLE), 0);
  const HANDLE self = inheritable_copy(GetCurrentProcess(), SYNCHRONIZE);
  const HANDLE started = start_with(L"\"" + runner + L"\" --after-handle " +
                                        std::to_wstring(reinterpret_cast<std::uintptr_t>(self)) +
                                        L" --restart \"" + self_path() + L"\"",
                                    runner, out, {self, out});
  if (started == nullptr) {
    std::printf("app: runner not started: error %lu\n", GetLastError());
    return 4;
  }
  const HANDLE runner_process =
      inheritable_copy(started, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
  const std::wstring watcher = self_path();
  if (start_with(L"\"" + watcher + L"\" watch " +
                     std::to_wstring(reinterpret_cast<std::uintptr_t>(runner_process)),
                 watcher, out, {runner_process, out}) == nullptr) {
    std::printf("app: watcher not started: error %lu\n", GetLastError());
    return 4;
  }
  std::printf("app: exiting\n");
  std::fflush(stdout);
  Sleep(3000);  // the runner starts while the file is held
  return 0;
}

int watch(const wchar_t* handle_value) {
  const HANDLE runner = reinterpret_cast<HANDLE>(
      static_cast<std::uintptr_t>(std::wcstoull(handle_value, nullptr, 10)));
  DWORD status = 0;
  if (WaitForSingleObject(runner, 300000) != WAIT_OBJECT_0 ||
      GetExitCodeProcess(runner, &status) == FALSE) {
    std::printf("watcher: error %lu\n", GetLastError());
    return 2;
  }
  std::printf("runner status %lu\n", status);
  return 0;
}

int call_beside_other_child(const std::wstring& tool, const wchar_t* seconds) {
  g_other_child_seconds = static_cast<DWORD>(std::wcstoul(seconds, nullptr, 10));
  const ULONGLONG start = GetTickCount64();
  const ResetResult r = run_factory_reset(tool, false, 60000);
  const ULONGLONG took = GetTickCount64() - start;
  const char* other = "none";
  if (g_other_child != nullptr) {
    other = WaitForSingleObject(g_other_child, 0) == WAIT_TIMEOUT ? "running" : "ended";
    TerminateProcess(g_other_child, 0);
  }
  if (r.outcome == Outcome::kNotStarted) {
    std::printf("not started: error %lu\n", r.start_error);
    return 4;
  }
  std::printf("outcome %d\ncall %llu ms\nother child: %s\n", static_cast<int>(r.outcome),
              static_cast<unsigned long long>(took), other);
  return 0;
}

int restarted(int argc, wchar_t** argv) {
  std::wstring path(32768, L'\0');
  path.resize(GetEnvironmentVariableW(L"FR_STAND_IN_RESTARTED", path.data(),
                                      static_cast<DWORD>(path.size())));
  std::string lines;
  for (int i = 1; i < argc; ++i) {
    lines += utf8(argv[i]) + "\n";
  }
  // Written under another name and renamed, so that the test never reads half of it.
  const std::wstring partial = path + L".partial";
  Handle file(CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (path.empty() || file.get() == INVALID_HANDLE_VALUE ||
      WriteFile(file.get(), lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr) ==
          FALSE) {
    return 2;
  }
  file.reset();
  return MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE ? 0 : 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"hand-off" && argc == 4) return hand_off(argv[2], argv[3]);
  if (command == L"watch" && argc == 3) return watch(argv[2]);
  if (command == L"other-child" && argc == 4) return call_beside_other_child(argv[2], argv[3]);
  if (command.starts_with(L"--factory-reset-outcome=")) return restarted(argc, argv);
  if (command == L"sleep" && argc == 3) {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) * 1000);
    return 0;
  }
  return 64;
}
