// The reset: the local files in order, then the stored credentials.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "os_file/os_file_api.h"
#include "path_text/path_text.h"
#include "reset_error/reset_error.h"
#include "win32/win32_facts.h"

namespace fr {

// The local files, in the order a reset removes them, the database first. The
// one list of them in C++; tools/wine_driver.py holds the Python copy.
inline constexpr std::array<std::u16string_view, 4> LOCAL_FILE_NAMES = {
    u"corvantix.db", u"corvantix.db-wal", u"corvantix.db-shm", u"premium_session_v1.json"};
// DeleteFileW's codes for a drive, network path or share that cannot be found:
// the file may still be there, out of reach.
inline constexpr std::array<std::uint32_t, 3> OUT_OF_REACH_CODES = {
    WIN32_ERROR_INVALID_DRIVE, WIN32_ERROR_BAD_NETPATH, WIN32_ERROR_BAD_NET_NAME};

constexpr bool is_out_of_reach(std::uint32_t code) {
  return std::find(OUT_OF_REACH_CODES.begin(), OUT_OF_REACH_CODES.end(), code) !=
         OUT_OF_REACH_CODES.end();
}

// DeleteFileW's codes for a file that is not there, or out of reach: the reset
// counts it as removed.
constexpr bool is_not_found(std::uint32_t code) {
  return code == WIN32_ERROR_FILE_NOT_FOUND || code == WIN32_ERROR_PATH_NOT_FOUND ||
         is_out_of_reach(code);
}

ResetOutcome remove_file_if_exists(OsFileApi& api, const Path& path);
ResetOutcome remove_local_data(OsFileApi& api, const Path& app_dir);
ResetOutcome run_factory_reset(OsFileApi& api, const Path& app_dir);

}  // namespace fr
