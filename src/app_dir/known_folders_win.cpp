#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include "app_dir/app_dir.h"
#include "win32/module_function.h"
#include "win32/win32_facts.h"

namespace fr {

namespace {

static_assert(WIN32_S_OK == S_OK);

using GetKnownFolderPathFn = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
using TaskMemFreeFn = void(WINAPI*)(LPVOID);

// shell32 and ole32 load further DLLs, so they are not imported: imports resolve
// before main, with the exe's folder searched first. Loaded from System32 only
// and kept for the process's life, as an import would be (system32_function).

class WindowsKnownFolders final : public KnownFolderApi {
 public:
  long roaming_app_data(char16_t** out) override {
    *out = nullptr;
    if (task_mem_free_ == nullptr) {
      task_mem_free_ = system32_function<TaskMemFreeFn>(L"ole32.dll", "CoTaskMemFree");
    }
    if (get_known_folder_path_ == nullptr) {
      get_known_folder_path_ =
          system32_function<GetKnownFolderPathFn>(L"shell32.dll", "SHGetKnownFolderPath");
    }
    if (task_mem_free_ == nullptr || get_known_folder_path_ == nullptr) {
      // A lookup that cannot be made has failed.
      const DWORD error = GetLastError();
      return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    PWSTR text = nullptr;
    const HRESULT result =
        get_known_folder_path_(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &text);
    *out = reinterpret_cast<char16_t*>(text);
    return result;
  }
  // Only a lookup that was made hands out a buffer, and it had both functions.
  void co_task_mem_free(void* p) override {
    if (task_mem_free_ != nullptr) {
      task_mem_free_(p);
    }
  }
  int text_length(const char16_t* text) override {
    return lstrlenW(reinterpret_cast<const wchar_t*>(text));
  }

 private:
  GetKnownFolderPathFn get_known_folder_path_ = nullptr;
  TaskMemFreeFn task_mem_free_ = nullptr;
};

// Constant-initialised: a function-local static would need a guard, and that
// brings a thread library into a tool that starts no thread.
constinit WindowsKnownFolders known_folders;

}  // namespace

constinit KnownFolderApi& windows_known_folders = known_folders;

}  // namespace fr
