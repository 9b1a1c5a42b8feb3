// The run sequence: arguments, folder, dry run or reset, and what the user sees.
#pragma once

#include <string>
#include <string_view>

#include "app_dir/app_dir.h"
#include "failure_report/report.h"
#include "failure_report/runtime.h"
#include "tool_lines/tool_lines.h"

namespace fr {

// The message that stops the tool for an argument that is not valid Unicode.
std::string invalid_argument_message(std::u16string_view argument);

// Runs the tool once; returns the exit status when it reaches its end.
int run_tool(Runtime& runtime, KnownFolderApi& folders);

}  // namespace fr
