/*
 * Converts between UTF-8 and UTF-16 one code point at a time: the header's for_each_code_point
 * overloads decode, and the callbacks here encode. Both conversions to UTF-8 write through
 * append_utf8 and differ only in how they treat an unpaired surrogate.
 */
#include "unicode/utf.h"

namespace fr {

std::size_t encode_utf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  // U+20AC takes this branch and becomes E2 82 AC.
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, encode_utf8(cp, bytes));
}

std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  bool valid = true;
  for_each_code_point(units, [&](char32_t cp) {
    if (is_surrogate(cp)) {
      // The walk cannot be stopped from the callback, so the failure is noted and the partial text
      // dropped afterwards.
      valid = false;
    } else {
      append_utf8(out, cp);
    }
  });
  if (!valid) {
    return std::nullopt;
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for_each_code_point(units,
                      [&](char32_t cp) { append_utf8(out, is_surrogate(cp) ? U'\uFFFD' : cp); });
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t cp) {
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: its top bits, 0x3D, give D83D and its low ten, 0x200, give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  });
  return out;
}

}  // namespace fr
