// factory_reset: returns the Corvantix desktop app to its first-run state for
// the current user.
#include <windows.h>

#include <array>

#include "app_dir/app_dir.h"
#include "bin/factory_reset/run.h"
#include "console/console_win.h"
#include "console/stderr_writer.h"
#include "failure_report/report.h"
#include "failure_report/runtime.h"
#include "win32/module_function.h"

namespace {

constexpr ULONG STACK_GUARANTEE_BYTES = 20480;

DWORD main_thread_id = 0;

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
    std::array<char, fr::STACK_OVERFLOW_TEXT_BYTES> buffer{};
    const DWORD thread_id = GetCurrentThreadId();
    (void)fr::write_stderr(fr::windows_console,
                           fr::stack_overflow_text(buffer, thread_id, thread_id == main_thread_id));
  }
  // Not handled: the process ends with the system's own status.
  return EXCEPTION_CONTINUE_SEARCH;
}

void start_up() {
  // Before anything can load a DLL: only System32 is searched from here on, never
  // the exe's folder or the current one, where a planted DLL may wait. It
  // cannot fail where the function exists (Windows 8, or 7 with KB2533623).
  (void)SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  main_thread_id = GetCurrentThreadId();
  AddVectoredExceptionHandler(0, on_exception);
  ULONG guarantee = STACK_GUARANTEE_BYTES;
  (void)SetThreadStackGuarantee(&guarantee);
  // Missing before Windows 10 1607: then the thread simply stays unnamed.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  if (const auto describe = fr::function_of<SetThreadDescriptionFn>(
          GetModuleHandleA("kernel32.dll"), "SetThreadDescription")) {
    (void)describe(GetCurrentThread(), L"main");
  }
}

}  // namespace

int main() {
  start_up();
  return fr::run_tool(fr::tool_runtime, fr::windows_known_folders);
}
