// factory_reset: returns the Corvantix desktop app to its first-run state for
// the current user.
#include <windows.h>

#include <cstdlib>
#include <new>

#include "app_dir/app_dir.h"
#include "bin/factory_reset/process_win.h"
#include "bin/factory_reset/report.h"
#include "bin/factory_reset/run.h"
#include "console/console_win.h"
#include "console/stderr_writer.h"
#include "os_file/os_file_win.h"

namespace {

constexpr ULONG STACK_GUARANTEE_BYTES = 20480;

DWORD main_thread_id = 0;

// The run's state, shared with operator new. Constant-initialised over objects
// that are never destroyed, so a failed allocation is reported the same way
// before main, during the run and after main has returned.
constinit fr::Runtime runtime{fr::windows_console, fr::windows_os_file, fr::windows_process};

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
    std::array<char, 96> buffer{};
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
  if (HMODULE kernel = GetModuleHandleA("kernel32.dll")) {
    if (FARPROC proc = GetProcAddress(kernel, "SetThreadDescription")) {
      (void)reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(proc))(
          GetCurrentThread(), L"main");
    }
  }
}

}  // namespace

// Every allocation goes through here, so a failure is reported with the size
// that was asked for.
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    fr::report_allocation_failure(runtime, size);
  }
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main() {
  start_up();
  return fr::run_tool(runtime, fr::windows_known_folders());
}
