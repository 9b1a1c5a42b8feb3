// Deleting one file by path, and the text under which a Windows error code
// reaches the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "os_file/os_file_api.h"

namespace fr {

inline constexpr std::string_view NUL_IN_PATH_TEXT = "strings passed to WinAPI cannot contain NULs";

// Why delete_file failed: a Windows error code, or (no code) the path held a NUL.
struct DeleteFailure {
  std::optional<std::uint32_t> code;
  friend bool operator==(const DeleteFailure&, const DeleteFailure&) = default;
};

// The path as DeleteFileW gets it: in long-path form where it needs it. The
// string holds no NUL of its own; c_str() supplies the terminating one.
// Fails on a NUL inside the path, or with GetFullPathNameW's error code.
std::variant<std::u16string, DeleteFailure> long_path_form(OsFileApi& api,
                                                           std::u16string_view path);

// Empty on success.
std::optional<DeleteFailure> delete_file(OsFileApi& api, std::u16string_view path);

std::string system_message(SystemMessageApi& api, std::uint32_t code);
// " (os error N)": how a file error's text ends, so a reader can tell the code.
std::string os_error_suffix(std::uint32_t code);
std::string os_error_text(SystemMessageApi& api, std::uint32_t code);

}  // namespace fr
