// A DLL planted under a system DLL's name where a careless process might load
// it: when it is loaded it creates "<its own path>.loaded" and nothing else.
// Test code only; imports nothing but kernel32, so it loads under any name.
#include <windows.h>

extern "C" BOOL WINAPI planted_entry(HINSTANCE self, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    constexpr wchar_t SUFFIX[] = L".loaded";
    wchar_t marker[MAX_PATH + sizeof SUFFIX / sizeof SUFFIX[0]];
    const DWORD length = GetModuleFileNameW(self, marker, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
      for (DWORD i = 0; i < sizeof SUFFIX / sizeof SUFFIX[0]; ++i) {
        marker[length + i] = SUFFIX[i];
      }
      const HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
      }
    }
  }
  return TRUE;
}
