// A deliberately careless program for the planting test's positive control: it
// imports shell32 directly, so the loader resolves it before main, from the
// exe's own folder first.
#include <shlobj.h>
#include <windows.h>

int main() {
  PWSTR path = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path) == S_OK) {
    CoTaskMemFree(path);
  }
  return 0;
}
