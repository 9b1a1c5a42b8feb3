#include "app_dir/app_dir.h"

#include "unicode/utf.h"
#include "win32/unique_resource.h"
#include "win32/win32_facts.h"

namespace fr {

namespace {

// Frees through the seam whatever the lookup handed back, null included: a
// failed lookup may still hand back a buffer.
struct FreeThrough {
  KnownFolderApi& api;
  void operator()(char16_t* text) const { api.co_task_mem_free(text); }
  static bool owns(char16_t*) { return true; }
};

}  // namespace

std::string path_display_text(std::u16string_view path) { return utf16_to_utf8_lossy(path); }

std::optional<Path> locate_config_directory(KnownFolderApi& api) {
  char16_t* text = nullptr;
  const long result = api.roaming_app_data(&text);
  const UniqueResource owned(text, FreeThrough{api});
  if (result != WIN32_S_OK) {
    return std::nullopt;
  }
  const int length = api.text_length(text);
  return Path(text, static_cast<std::size_t>(length < 0 ? 0 : length));
}

std::optional<Path> resolve_app_dir(KnownFolderApi& api) {
  const auto config = locate_config_directory(api);
  if (!config) {
    return std::nullopt;
  }
  return join_path(*config, APP_IDENTIFIER);
}

}  // namespace fr
