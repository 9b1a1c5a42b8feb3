#include "console/stderr_writer.h"

#include <algorithm>
#include <array>
#include <limits>

#include "win32/win32_facts.h"

namespace fr {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

// Continues partial writes until everything is accepted.
template <typename Unit, typename Write>
std::optional<WriteError> write_all(const Unit* data, std::size_t count, Write&& write) {
  while (count > 0) {
    const auto piece = static_cast<std::uint32_t>(
        std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
    const IoResult result = write(data, piece);
    if (!result.ok) {
      return WriteError{result.error};
    }
    if (result.count == 0) {
      return WriteError{std::nullopt};
    }
    const std::size_t accepted = std::min<std::size_t>(result.count, count);
    data += accepted;
    count -= accepted;
  }
  return std::nullopt;
}

// A console on a legacy code page would mangle UTF-8 bytes, so the text goes
// through WriteConsoleW as UTF-16, piece by piece.
std::optional<WriteError> write_console_text(ConsoleApi& api, NativeHandle handle,
                                             std::string_view text) {
  // Static: a stack-overflow report writes through here with little stack left.
  static std::array<char16_t, CONSOLE_CHUNK_BYTES> wide;
  while (!text.empty()) {
    std::size_t length = std::min(text.size(), CONSOLE_CHUNK_BYTES);
    // Never split a character between two pieces.
    while (length < text.size() && length > 0 && is_continuation_byte(text[length])) {
      --length;
    }
    if (length == 0) {
      length = std::min(text.size(), CONSOLE_CHUNK_BYTES);
    }
    const int units =
        api.utf8_to_wide(text.substr(0, length), wide.data(), static_cast<int>(wide.size()));
    if (units <= 0) {
      return WriteError{WIN32_ERROR_NO_UNICODE_TRANSLATION};
    }
    if (auto error = write_all(wide.data(), static_cast<std::size_t>(units),
                               [&](const char16_t* data, std::uint32_t count) {
                                 return api.write_console(handle, data, count);
                               })) {
      return error;
    }
    text.remove_prefix(length);
  }
  return std::nullopt;
}

}  // namespace

std::optional<WriteError> write_stderr(ConsoleApi& api, std::string_view text) {
  const NativeHandle handle = api.std_error();
  if (handle == nullptr) {
    return std::nullopt;
  }
  if (api.is_console(handle) && api.console_output_code_page() != WIN32_CP_UTF8) {
    return write_console_text(api, handle, text);
  }
  return write_all(text.data(), text.size(), [&](const char* data, std::uint32_t count) {
    return api.write_file(handle, data, count);
  });
}

}  // namespace fr
