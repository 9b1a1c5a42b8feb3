// The roaming-folder lookup factory_reset.exe makes on every run, alone: what
// loading shell32 and asking it costs before the tool does anything of its own.
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shlobj.h>

int main() {
  PWSTR path = nullptr;
  SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  CoTaskMemFree(path);
  return 0;
}
