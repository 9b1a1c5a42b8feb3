// The rules of Windows path text: separators, drive letters, UNC, the verbatim
// (long-path) form, and joining a name to a folder. Text only: no system call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fr {

// UTF-16 code units as the wide Win32 calls take them, without the final NUL.
// Any sequence is allowed, unpaired surrogates included.
using Path = std::u16string;

inline constexpr std::u16string_view VERBATIM_PREFIX = u"\\\\?\\";
inline constexpr std::u16string_view NT_OBJECT_PREFIX = u"\\??\\";
inline constexpr std::u16string_view DEVICE_PREFIX = u"\\\\.\\";
inline constexpr std::u16string_view VERBATIM_UNC_PREFIX = u"\\\\?\\UNC\\";

constexpr bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

constexpr bool is_ascii_letter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// "C:" and anything after it: an ASCII letter, then a colon.
constexpr bool starts_with_drive(std::u16string_view p) {
  return p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == u':';
}

// "\\server\share", "//server/share", "\\.\device", "\\?\...": two separators first.
constexpr bool starts_with_two_separators(std::u16string_view p) {
  return p.size() >= 2 && is_separator(p[0]) && is_separator(p[1]);
}

// Length of a path's prefix: a drive ("C:"), a server and share or device
// ("\\server\share", "\\.\COM1"), or a verbatim prefix ("\\?\C:", "\\?\UNC\server\share").
std::size_t prefix_length(std::u16string_view p);

// `more` under `base`. Inside a verbatim base "/" is an ordinary character, and
// the names of `more` are normalised ("." dropped, ".." goes up).
Path join_path(std::u16string_view base, std::u16string_view more);

// True when DeleteFileW takes the path as it is: empty, already verbatim or in
// NT form, or short enough and absolute (a drive root or "X:", or UNC).
bool needs_no_long_form(std::u16string_view p);

// An absolute path (as GetFullPathNameW gives it) in verbatim form: "C:\x"
// becomes "\\?\C:\x", "\\.\x" becomes "\\?\x", "\\server\share" becomes
// "\\?\UNC\server\share"; anything else stays as it is.
Path verbatim_form(Path absolute);

}  // namespace fr
