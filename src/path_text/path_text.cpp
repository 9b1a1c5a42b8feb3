#include "path_text/path_text.h"

#include <vector>

namespace fr {

namespace {

// Shorter strings (counting the final NUL) are within MAX_PATH for a folder
// and are handed over unchanged when already absolute.
constexpr std::size_t LONG_PATH_THRESHOLD = 248;

bool is_bare_drive(std::u16string_view p) { return p.size() == 2 && starts_with_drive(p); }

// Index of the next separator at or after `from`, or the end.
std::size_t next_separator(std::u16string_view p, std::size_t from, bool slash_separates) {
  while (from < p.size() && p[from] != u'\\' && (!slash_separates || p[from] != u'/')) {
    ++from;
  }
  return from;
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

}  // namespace

std::size_t prefix_length(std::u16string_view p) {
  if (p.starts_with(VERBATIM_PREFIX)) {
    const std::size_t start = VERBATIM_PREFIX.size();
    if (p.substr(start).starts_with(u"UNC\\")) {
      const std::size_t server_end = next_separator(p, start + 4, false);
      return server_end < p.size() ? next_separator(p, server_end + 1, false) : server_end;
    }
    return next_separator(p, start, false);
  }
  if (starts_with_two_separators(p)) {
    const std::size_t server_end = next_separator(p, 2, true);
    return server_end < p.size() ? next_separator(p, server_end + 1, true) : server_end;
  }
  return starts_with_drive(p) ? 2 : 0;
}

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

bool needs_no_long_form(std::u16string_view p) {
  if (p.empty() || p.starts_with(VERBATIM_PREFIX) || p.starts_with(NT_OBJECT_PREFIX)) {
    return true;
  }
  if (p.size() + 1 >= LONG_PATH_THRESHOLD) {
    return false;
  }
  if (starts_with_two_separators(p)) {
    return true;
  }
  // Any first unit but a separator before the colon: the system, not this
  // check, decides what such a drive means.
  return p.size() >= 2 && !is_separator(p[0]) && p[1] == u':' &&
         (p.size() == 2 || is_separator(p[2]));
}

Path verbatim_form(Path absolute) {
  const std::u16string_view p = absolute;
  if (starts_with_drive(p) && p.size() >= 3 && p[2] == u'\\') {
    return Path(VERBATIM_PREFIX) + absolute;
  }
  if (p.starts_with(DEVICE_PREFIX)) {
    return Path(VERBATIM_PREFIX) + absolute.substr(DEVICE_PREFIX.size());
  }
  if (p.starts_with(VERBATIM_PREFIX) || p.starts_with(u"\\?")) {
    return absolute;
  }
  if (p.starts_with(u"\\\\")) {
    return Path(VERBATIM_UNC_PREFIX) + absolute.substr(2);
  }
  return absolute;
}

}  // namespace fr
