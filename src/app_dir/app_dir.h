// The application's per-user data folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "path_text/path_text.h"

namespace fr {

inline constexpr std::u16string_view APP_IDENTIFIER = u"com.corvantix.desktop";

// Seam over SHGetKnownFolderPath, CoTaskMemFree and lstrlenW.
class KnownFolderApi {
 public:
  // SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, NULL, out).
  virtual long roaming_app_data(char16_t** out) = 0;
  virtual void co_task_mem_free(void* p) = 0;         // CoTaskMemFree
  virtual int text_length(const char16_t* text) = 0;  // lstrlenW

 protected:
  // Never deleted through this interface; the real one is never destroyed.
  ~KnownFolderApi() = default;
};

#ifdef _WIN32
// The real calls: constant-initialised and never destroyed.
extern KnownFolderApi& windows_known_folders;
#endif

std::optional<Path> locate_config_directory(KnownFolderApi& api);
std::optional<Path> resolve_app_dir(KnownFolderApi& api);

// UTF-8 for display; each unpaired surrogate shows as U+FFFD.
std::string path_display_text(std::u16string_view path);

}  // namespace fr
