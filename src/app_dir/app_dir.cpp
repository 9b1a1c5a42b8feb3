#include "app_dir/app_dir.h"

#include <vector>

#include "unicode/utf.h"
#include "win32/unique_resource.h"
#include "win32/win32_facts.h"

namespace fr {

namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

bool is_ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool is_bare_drive(std::u16string_view p) {
  return p.size() == 2 && is_ascii_letter(p[0]) && p[1] == u':';
}

constexpr std::u16string_view VERBATIM_PREFIX = u"\\\\?\\";

// Index of the next separator at or after `from`, or the end.
std::size_t next_separator(std::u16string_view p, std::size_t from, bool slash_separates) {
  while (from < p.size() && p[from] != u'\\' && !(slash_separates && p[from] == u'/')) {
    ++from;
  }
  return from;
}

// Length of a path's prefix: a drive ("C:"), a server and share or device
// ("\\server\share", "\\.\COM1"), or a verbatim prefix ("\\?\C:", "\\?\UNC\server\share").
std::size_t prefix_length(std::u16string_view p) {
  if (p.starts_with(VERBATIM_PREFIX)) {
    const std::size_t start = VERBATIM_PREFIX.size();
    if (p.substr(start).starts_with(u"UNC\\")) {
      const std::size_t server_end = next_separator(p, start + 4, false);
      return server_end < p.size() ? next_separator(p, server_end + 1, false) : server_end;
    }
    return next_separator(p, start, false);
  }
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    const std::size_t server_end = next_separator(p, 2, true);
    return server_end < p.size() ? next_separator(p, server_end + 1, true) : server_end;
  }
  if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == u':') {
    return 2;
  }
  return 0;
}

std::vector<std::u16string_view> split_names(std::u16string_view p, bool slash_separates) {
  std::vector<std::u16string_view> names;
  for (std::size_t start = 0; start < p.size();) {
    const std::size_t end = next_separator(p, start, slash_separates);
    if (end > start) {
      names.push_back(p.substr(start, end - start));
    }
    start = end + 1;
  }
  return names;
}

// Frees through the seam whatever the lookup handed back, null included: a
// failed lookup may still hand back a buffer.
struct FreeThrough {
  KnownFolderApi& api;
  void operator()(char16_t* text) const { api.co_task_mem_free(text); }
  static bool owns(char16_t*) { return true; }
};

}  // namespace

Path join_path(std::u16string_view base, std::u16string_view more) {
  // A name that brings its own root replaces the base (never the case for
  // this tool's fixed names).
  if (prefix_length(more) > 0) {
    return Path(more);
  }
  if (!more.empty() && is_separator(more[0])) {
    Path result(base.substr(0, prefix_length(base)));
    result += more;
    return result;
  }
  if (base.starts_with(VERBATIM_PREFIX) && !more.empty()) {
    // "/" is an ordinary character inside a verbatim path, so the result is
    // rebuilt with "\" only.
    const auto prefix_len = prefix_length(base);
    std::vector<std::u16string_view> names = split_names(base.substr(prefix_len), false);
    for (const auto name : split_names(more, true)) {
      if (name == u".") {
        continue;
      }
      if (name == u".." && !names.empty()) {
        names.pop_back();
        continue;
      }
      names.push_back(name);
    }
    Path result(base.substr(0, prefix_len));
    for (const auto name : names) {
      result += u'\\';
      result += name;
    }
    return result;
  }
  Path result(base);
  if (!base.empty() && !is_separator(base.back()) && !is_bare_drive(base)) {
    result += u'\\';
  }
  result += more;
  return result;
}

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
