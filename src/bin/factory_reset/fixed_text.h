// Text composed in the caller's fixed storage, for reports that may be written
// after the heap has run out. What does not fit is cut.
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

class FixedText {
 public:
  explicit FixedText(std::span<char> buffer) : buffer_(buffer) {}

  void put(std::string_view piece) {
    const std::size_t n = std::min(piece.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, piece.data(), n);
    used_ += n;
  }
  void put_decimal(std::uint64_t value) { put_number(value, 10); }
  void put_hex(std::uint64_t value) {
    put("0x");
    put_number(value, 16);
  }

  std::span<char> written() const { return buffer_.first(used_); }
  std::string_view text() const { return {buffer_.data(), used_}; }

 private:
  void put_number(std::uint64_t value, int base) {
    std::array<char, 24> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, base);
    put({digits.data(), static_cast<std::size_t>(result.ptr - digits.data())});
  }

  std::span<char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace fr
