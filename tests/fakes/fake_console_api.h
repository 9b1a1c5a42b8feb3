// Scripted standard error: a file, a console on some code page, or nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "console/console_api.h"
#include "unicode/utf.h"

namespace fr {

class FakeConsoleApi : public ConsoleApi {
 public:
  bool has_handle = true;
  bool console = false;
  std::uint32_t code_page = 437;
  // Results for successive writes; once empty every write takes all it is given.
  std::deque<IoResult> scripted;

  std::string text;                      // everything accepted, as UTF-8
  std::vector<std::string> file_writes;  // bytes offered to each WriteFile call
  std::vector<std::u16string> console_writes;
  std::vector<std::size_t> conversion_sizes;

  NativeHandle std_error() override { return has_handle ? this : nullptr; }
  bool is_console(NativeHandle) override { return console; }
  std::uint32_t console_output_code_page() override { return code_page; }
  int utf8_to_wide(std::string_view bytes, char16_t* out, int capacity) override {
    conversion_sizes.push_back(bytes.size());
    // A piece that ends inside a character is invalid, as MB_ERR_INVALID_CHARS makes it.
    const std::u16string wide = utf8_to_utf16(bytes);
    if (utf16_to_utf8(wide) != std::string(bytes) ||
        wide.size() > static_cast<std::size_t>(capacity)) {
      return 0;
    }
    wide.copy(out, wide.size());
    return static_cast<int>(wide.size());
  }
  IoResult write_console(NativeHandle, const char16_t* units, std::uint32_t count) override {
    console_writes.emplace_back(units, count);
    const IoResult result = next(count);
    if (result.ok) {
      text += utf16_to_utf8_lossy(std::u16string_view(units, result.count));
    }
    return result;
  }
  IoResult write_file(NativeHandle, const char* bytes, std::uint32_t count) override {
    file_writes.emplace_back(bytes, count);
    const IoResult result = next(count);
    if (result.ok) {
      text.append(bytes, result.count);
    }
    return result;
  }

 private:
  IoResult next(std::uint32_t count) {
    if (scripted.empty()) {
      return {true, count, 0};
    }
    IoResult result = scripted.front();
    scripted.pop_front();
    if (result.ok && result.count > count) {
      result.count = count;
    }
    return result;
  }
};

}  // namespace fr
