#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shlobj.h>

#include "app_dir/app_dir.h"
#include "win32/win32_facts.h"

namespace fr {

namespace {

static_assert(WIN32_S_OK == S_OK);

class WindowsKnownFolders final : public KnownFolderApi {
 public:
  long roaming_app_data(char16_t** out) override {
    PWSTR text = nullptr;
    const HRESULT result =
        SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &text);
    *out = reinterpret_cast<char16_t*>(text);
    return result;
  }
  void co_task_mem_free(void* p) override { CoTaskMemFree(p); }
  int text_length(const char16_t* text) override {
    return lstrlenW(reinterpret_cast<const wchar_t*>(text));
  }
};

constinit WindowsKnownFolders known_folders;

}  // namespace

constinit KnownFolderApi& windows_known_folders = known_folders;

}  // namespace fr
