// Deleting one file by path, and the text under which a Windows error code
// reaches the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os_file/os_file_api.h"

namespace fr {

inline constexpr std::string_view NUL_IN_PATH_TEXT = "strings passed to WinAPI cannot contain NULs";

// Why delete_file failed: a Windows error code, or (no code) the path held a NUL.
struct DeleteFailure {
  std::optional<std::uint32_t> code;
  friend bool operator==(const DeleteFailure&, const DeleteFailure&) = default;
};

// The path with one final NUL, in long-path form where it needs it; or the
// GetFullPathNameW error code.
std::optional<std::u16string> long_path_form(OsFileApi& api, std::u16string_view path,
                                              std::uint32_t* error);

std::optional<DeleteFailure> delete_file(OsFileApi& api, std::u16string_view path);

std::string system_message(OsFileApi& api, std::uint32_t code);
std::string os_error_text(OsFileApi& api, std::uint32_t code);

}  // namespace fr
