// One reset per user at a time, whichever exe asks: the targets are the user's.
// A lock file in the user's local app-data folder, held by the runner that runs
// the tool, and gone with its process however that ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "os_file/os_file_api.h"
#include "runner/owned.h"
#include "runner/runner_api.h"

namespace fr::runner {

// In %LOCALAPPDATA%, where an app finds it too: opening it for writing fails with
// a sharing violation while a reset is under way.
inline constexpr std::u16string_view LOCK_FILE_NAME = u"com.corvantix.desktop.factory-reset.lock";
inline constexpr std::u16string_view LOCK_FOLDER_VARIABLE = u"LOCALAPPDATA";
// An app's start-up check holds the file for a moment: tried again this long.
inline constexpr std::uint32_t LOCK_RETRY_MS = 100;
inline constexpr std::uint32_t LOCK_PAUSE_MS = 10;

// Why the lock was not taken: the runner's line (without its newline) and status.
struct LockRefusal {
  std::string line;
  int status = 0;
};

// Takes the lock and writes this process's id into it, or says why not.
std::variant<OwnedFile, LockRefusal> take_reset_lock(RunnerApi& api, SystemMessageApi& messages);

}  // namespace fr::runner
