// Reading what factory_reset.exe wrote to standard error, and undoing the
// quoting of its failure message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fr::runner {

struct ToolReading {
  std::optional<std::string> folder;   // the App config dir line
  bool completion_line = false;        // "Factory reset completed."
  bool dry_run_line = false;           // the dry-run notice
  std::optional<std::string> message;  // a failure's message, unescaped (UTF-8)
};
ToolReading read_tool_output(std::string_view standard_error);

// Undoes the tool's quoting (the quotes and exactly its escapes). A code point
// escape of a surrogate, which UTF-8 cannot hold, becomes U+FFFD.
std::string unescape_quoted(std::string_view quoted);

// The code of the " (os error N)" at the end of a message, as the tool writes it.
std::optional<std::uint32_t> trailing_os_error(std::string_view message);

}  // namespace fr::runner
