// The run sequence: arguments, folder, dry run or reset, and what the user sees.
#pragma once

#include <string>
#include <string_view>

#include "app_dir/app_dir.h"
#include "bin/factory_reset/report.h"
#include "bin/factory_reset/runtime.h"

namespace fr {

inline constexpr std::string_view FOLDER_LINE_PREFIX = "App config dir: ";
inline constexpr std::string_view DRY_RUN_NOTICE = "Dry run: no files or credentials removed.";
inline constexpr std::string_view COMPLETION_LINE = "Factory reset completed.";
inline constexpr std::string_view NO_CONFIG_DIRECTORY_MESSAGE =
    "could not resolve config directory (set HOME / APPDATA / XDG_CONFIG_HOME)";
inline constexpr std::string_view RESET_FAILED_PREFIX = "factory reset failed: ";

// The message that stops the tool for an argument that is not valid Unicode.
std::string invalid_argument_message(std::u16string_view argument);

// Runs the tool once; returns the exit status when it reaches its end.
int run_tool(Runtime& runtime, KnownFolderApi& folders);

}  // namespace fr
