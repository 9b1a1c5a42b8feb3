/*
 * Carries out a factory reset by deleting the app's local files in order and then the stored
 * credentials, where the first failure ends the run and leaves everything after it in place.
 */
#include "reset/reset.h"

#include <string>

#include "credentials/credentials.h"
#include "os_file/os_file.h"

namespace fr {

ResetOutcome remove_file_if_exists(OsFileApi& api, const Path& path) {
  const auto failure = delete_file(api, path);
  if (!failure) {
    return std::nullopt;
  }
  if (!failure->code) {
    return ResetError{std::string(NUL_IN_PATH_TEXT)};
  }
  const std::uint32_t code = *failure->code;
  // A file already gone is a success, so a reset that stopped midway can be run again.
  if (is_not_found(code)) {
    return std::nullopt;
  }
  return ResetError{os_error_text(api, code)};
}

ResetOutcome remove_local_data(OsFileApi& api, const Path& app_dir) {
  for (const std::u16string_view name : LOCAL_FILE_NAMES) {
    if (auto error = remove_file_if_exists(api, join_path(app_dir, name))) {
      return error;
    }
  }
  return std::nullopt;
}

ResetOutcome run_factory_reset(OsFileApi& api, const Path& app_dir) {
  if (auto error = remove_local_data(api, app_dir)) {
    return error;
  }
  return remove_stored_credentials();
}

}  // namespace fr
