// Helpers shared by the fuzz targets: turning fuzz bytes into UTF-16, and
// small independent UTF checks to hold the tool's conversions against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace fr::fuzz {

// A broken property is a finding: say which one and crash so that libFuzzer
// keeps the input.
#define FUZZ_CHECK(condition)                                                                      \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      (void)std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                                \
    }                                                                                              \
  } while (false)

// Reads fuzz bytes front to back.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ == size_; }

  std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }

  // One UTF-16 unit per byte below 0x80, so that quotes, backslashes and blanks
  // are cheap to reach; a byte of 0x80 or more is followed by a unit in two bytes
  // (little endian), which reaches every other unit, surrogates included.
  std::optional<char16_t> unit() {
    if (empty()) {
      return std::nullopt;
    }
    const std::uint8_t b = data_[pos_++];
    if (b < 0x80) {
      return static_cast<char16_t>(b);
    }
    if (size_ - pos_ < 2) {
      pos_ = size_;
      return std::nullopt;
    }
    const auto lo = data_[pos_];
    const auto hi = data_[pos_ + 1];
    pos_ += 2;
    return static_cast<char16_t>(lo | (hi << 8));
  }

  std::u16string units() {
    std::u16string out;
    while (auto u = unit()) {
      out += *u;
    }
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

inline bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

inline bool has_unpaired_surrogate(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (is_high_surrogate(units[i]) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      ++i;
    } else if (is_high_surrogate(units[i]) || is_low_surrogate(units[i])) {
      return true;
    }
  }
  return false;
}

inline void encode_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

// UTF-16 to UTF-8 with each unpaired surrogate as U+FFFD.
inline std::string reference_utf8_lossy(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      encode_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      encode_utf8(out, 0xFFFD);
    } else {
      encode_utf8(out, u);
    }
  }
  return out;
}

// Decodes one well-formed UTF-8 sequence at `pos` (shortest form, no
// surrogates, at most U+10FFFF) and moves past it; nothing when ill-formed.
inline std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
    cp = b0 & 0x1Fu;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    cp = b0 & 0x0Fu;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    cp = b0 & 0x07u;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos <= extra) {
    return std::nullopt;
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if ((b & 0xC0) != 0x80) {
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += extra + 1;
  return cp;
}

inline bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!decode_utf8(text, pos)) {
      return false;
    }
  }
  return true;
}

// The text less every unit listed in `drop`.
inline std::u16string without(std::u16string_view text, std::u16string_view drop) {
  std::u16string out;
  for (const char16_t c : text) {
    if (drop.find(c) == std::u16string_view::npos) {
      out += c;
    }
  }
  return out;
}

}  // namespace fr::fuzz
