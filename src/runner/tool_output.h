// Reading what factory_reset.exe wrote to standard error, undoing the quoting of
// its failure message, and where a run that stopped left the local files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os_file/os_file_api.h"
#include "runner/runner_api.h"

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

// The first of the local files still in `folder` (one that cannot be checked
// counts as still there), else "a credential".
std::string stopped_at(RunnerFiles& api, std::string_view folder);

// After a completed reset: the warning when one of the local files' names cannot
// be reached (a missing drive, a server or share that cannot be found), which the
// tool counts as already gone.
std::optional<std::string> unreachable_warning(RunnerFiles& api, SystemMessageApi& messages,
                                               std::string_view folder);

}  // namespace fr::runner
