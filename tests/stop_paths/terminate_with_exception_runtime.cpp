// std::terminate, which the library defines with the exception runtime behind
// it (the unwinder, its personality routine), so this program is built like
// stop_paths.exe but imports what the tool must not: kept apart so that
// stop_paths.exe stays linked as the tool is.
#include <windows.h>

#include <exception>

int main() {
  // Shows the caller that this program ran: Wine now and then starts none.
  DWORD written = 0;
  (void)WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "stop_paths\n", 11, &written, nullptr);
  std::terminate();
}
