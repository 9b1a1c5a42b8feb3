// The lines the tool writes and the prefixes of its stop messages: what a caller
// matches, so a runner that reads the tool takes them from here.
#pragma once

#include <string_view>

namespace fr {

inline constexpr std::string_view FOLDER_LINE_PREFIX = "App config dir: ";
inline constexpr std::string_view DRY_RUN_NOTICE = "Dry run: no files or credentials removed.";
inline constexpr std::string_view COMPLETION_LINE = "Factory reset completed.";
inline constexpr std::string_view NO_CONFIG_DIRECTORY_MESSAGE =
    "could not resolve config directory (set HOME / APPDATA / XDG_CONFIG_HOME)";
inline constexpr std::string_view RESET_FAILED_PREFIX = "factory reset failed: ";

}  // namespace fr
