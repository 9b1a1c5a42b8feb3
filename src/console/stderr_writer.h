// Writing the tool's lines to standard error, unbuffered.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "console/console_api.h"

namespace fr {

inline constexpr std::size_t CONSOLE_CHUNK_BYTES = 4096;

// Why a write failed: a Windows error code, or (no code) the system accepted
// no bytes at all.
struct WriteError {
  std::optional<std::uint32_t> code;
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

inline constexpr std::string_view WRITE_ZERO_TEXT = "failed to write whole buffer";

// Writes UTF-8 text to standard error at once. Without a standard-error
// handle the text is dropped and counts as written.
std::optional<WriteError> write_stderr(ConsoleApi& api, std::string_view text);

}  // namespace fr
