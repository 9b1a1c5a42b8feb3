#include "reset/reset.h"

#include <algorithm>
#include <string>

#include "credentials/credentials.h"
#include "os_file/os_file.h"

namespace fr {

namespace {

struct ParentAndName {
  std::u16string_view parent;  // keeps its trailing separator, so a root stays a root
  std::u16string_view name;
};

ParentAndName split_final_name(std::u16string_view path) {
  const auto cut = path.find_last_of(u"\\/");
  if (cut == std::u16string_view::npos) {
    return {std::u16string_view{}, path};
  }
  return {path.substr(0, cut + 1), path.substr(cut + 1)};
}

Path sidecar_path(const Path& database, std::u16string_view suffix) {
  const auto [parent, name] = split_final_name(database);
  return join_path(parent, Path(name) + Path(suffix));
}

}  // namespace

ResetOutcome remove_file_if_exists(OsFileApi& api, const Path& path) {
  const auto failure = delete_file(api, path);
  if (!failure) {
    return std::nullopt;
  }
  if (!failure->code) {
    return ResetError{std::string(NUL_IN_PATH_TEXT)};
  }
  const std::uint32_t code = *failure->code;
  if (std::find(NOT_FOUND_CODES.begin(), NOT_FOUND_CODES.end(), code) != NOT_FOUND_CODES.end()) {
    return std::nullopt;
  }
  return ResetError{os_error_text(api, code)};
}

ResetOutcome remove_local_data(OsFileApi& api, const Path& app_dir) {
  const Path database = join_path(app_dir, DATABASE_FILE_NAME);
  if (auto error = remove_file_if_exists(api, database)) {
    return error;
  }
  if (auto error = remove_file_if_exists(api, sidecar_path(database, WAL_SUFFIX))) {
    return error;
  }
  if (auto error = remove_file_if_exists(api, sidecar_path(database, SHM_SUFFIX))) {
    return error;
  }
  return remove_file_if_exists(api, join_path(app_dir, SESSION_FILE_NAME));
}

ResetOutcome run_factory_reset(OsFileApi& api, const Path& app_dir) {
  if (auto error = remove_local_data(api, app_dir)) {
    return error;
  }
  return remove_stored_credentials();
}

}  // namespace fr
