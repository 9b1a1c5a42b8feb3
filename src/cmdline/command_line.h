// Splitting the process command line into arguments and converting them.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fr {

// Split by the Microsoft C runtime's start-up rules; the program name comes first.
std::vector<std::u16string> split_command_line(std::u16string_view line);

// Converts every argument, program name first, to UTF-8 and drops the program
// name. On an unpaired surrogate, yields the first argument that holds one.
std::variant<std::vector<std::string>, std::u16string> convert_arguments(
    const std::vector<std::u16string>& split);

// True when any argument is exactly "-n" or "--dry-run".
bool is_dry_run(const std::vector<std::string>& arguments);

}  // namespace fr
