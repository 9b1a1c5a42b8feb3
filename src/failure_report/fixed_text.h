// Text composed in the caller's fixed storage, for reports that may be written
// after the heap has run out. What does not fit is cut, on a UTF-8 character
// boundary: a console with another code page refuses a write that ends inside
// a character, and with it the whole message.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace fr {

using NumberDigits = std::array<char, 24>;

template <int base = 10>
std::string_view number_text(NumberDigits& digits, std::uint64_t value) {
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, base);
  return {digits.data(), static_cast<std::size_t>(result.ptr - digits.data())};
}

class FixedText {
 public:
  explicit FixedText(std::span<char> buffer) : buffer_(buffer) {}

  void put(std::string_view piece) {
    if (cut_) {
      return;
    }
    std::size_t n = piece.size();
    if (n > buffer_.size() - used_) {
      cut_ = true;
      n = buffer_.size() - used_;
      // Back to the lead byte of the character that does not fit whole.
      while (n > 0 && is_continuation(piece[n])) {
        --n;
      }
    }
    std::memcpy(buffer_.data() + used_, piece.data(), n);
    used_ += n;
  }
  void put_decimal(std::uint64_t value) { put_number<10>(value); }
  void put_hex(std::uint64_t value) {
    put("0x");
    put_number<16>(value);
  }

  std::span<char> written() const { return buffer_.first(used_); }
  std::string_view text() const { return {buffer_.data(), used_}; }

 private:
  template <int base>
  void put_number(std::uint64_t value) {
    NumberDigits digits{};
    put(number_text<base>(digits, value));
  }

  static bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
  }

  std::span<char> buffer_;
  std::size_t used_ = 0;
  bool cut_ = false;  // nothing more goes in after a piece was cut
};

}  // namespace fr
