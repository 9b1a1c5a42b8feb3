// UTF-16 <-> UTF-8 conversions used for arguments, paths and system texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fr {

inline constexpr bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Writes the UTF-8 encoding of a code point to `out`, which has room for four
// bytes, and returns its length; needs no heap.
std::size_t encode_utf8(char32_t cp, char* out);

// Appends the UTF-8 encoding of a code point. Surrogate code points are
// encoded as their three-byte form; callers that need valid UTF-8 never pass one.
void append_utf8(std::string& out, char32_t cp);

// Strict conversion: nothing when the input holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view units);

// Lossy conversion: each unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// Input must be valid UTF-8 (the tool only converts its own texts).
std::u16string utf8_to_utf16(std::string_view text);

// Walks UTF-16 as code points; an unpaired surrogate comes out as its own
// value so that callers can show it.
template <typename F>
void for_each_code_point(std::u16string_view units, F&& f) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      f(static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
      ++i;
    } else {
      f(u);
    }
  }
}

// Walks valid UTF-8 as code points.
template <typename F>
void for_each_code_point(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t cp = b;
    std::size_t extra = 0;
    if (b >= 0xF0) {
      cp = b & 0x07u;
      extra = 3;
    } else if (b >= 0xE0) {
      cp = b & 0x0Fu;
      extra = 2;
    } else if (b >= 0xC0) {
      cp = b & 0x1Fu;
      extra = 1;
    }
    for (std::size_t k = 1; k <= extra && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    f(cp);
    i += extra + 1;
  }
}

}  // namespace fr
