// start_factory_reset: runs factory_reset.exe for an app, in place or in a hand-off.
#include <windows.h>

#include "os_file/os_file_win.h"
#include "runner/runner.h"
#include "runner/runner_win.h"

int main() {
  // Before anything can load a DLL: only System32 is searched from here on, never
  // this exe's folder or the current one, where a planted DLL may wait.
  (void)SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  return fr::runner::run(fr::windows_runner, fr::windows_os_file);
}
