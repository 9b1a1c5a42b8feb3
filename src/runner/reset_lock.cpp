#include "runner/reset_lock.h"

#include <limits>
#include <optional>

#include "os_file/os_file.h"
#include "path_text/path_text.h"
#include "runner/options.h"
#include "runner/outcome.h"
#include "runner/path_rules.h"
#include "unicode/utf.h"
#include "win32/win32_facts.h"

namespace fr::runner {

namespace {

// The holder's process id, as it wrote it; none when it cannot be read.
std::optional<std::uint32_t> holder(RunnerApi& api, const std::u16string& path) {
  const FileHead head = api.read_shared(path, 10);
  if (head.error != 0) {
    return std::nullopt;
  }
  return whole_number<std::uint32_t>(utf8_to_utf16(head.bytes),
                                     std::numeric_limits<std::uint32_t>::max());
}

}  // namespace

std::variant<OwnedFile, LockRefusal> take_reset_lock(RunnerApi& api, SystemMessageApi& messages) {
  const std::optional<std::u16string> folder = api.environment_value(LOCK_FOLDER_VARIABLE);
  std::u16string shown;
  std::uint32_t error = 0;
  if (!folder || folder->empty()) {
    shown = u"%" + std::u16string(LOCK_FOLDER_VARIABLE) + u"%\\" + std::u16string(LOCK_FILE_NAME);
    error = WIN32_ERROR_ENVVAR_NOT_FOUND;
  } else {
    shown = join_path(*folder, LOCK_FILE_NAME);
    // A relative folder would follow the current one: never another user's lock.
    if (!is_absolute_path(*folder)) {
      error = WIN32_ERROR_BAD_PATHNAME;
    }
  }
  const std::u16string path = long_form(shown);
  const std::uint64_t start = api.tick_ms();
  while (error == 0) {
    const OpenedFile opened = api.open_lock_file(path);
    if (opened.file != 0) {
      OwnedFile lock(opened.file, CloseFile{&api});
      // Only for whoever is refused: the lock holds without it.
      (void)api.write_file(lock.get(), std::to_string(api.process_id()));
      return lock;
    }
    // Held, or going as its holder closes it (access denied while delete-pending):
    // tried again for a while. Any other error ends it.
    const bool held =
        opened.error == WIN32_ERROR_SHARING_VIOLATION || opened.error == WIN32_ERROR_ACCESS_DENIED;
    if (held && api.tick_ms() - start < LOCK_RETRY_MS) {
      api.sleep_ms(LOCK_PAUSE_MS);
    } else {
      error = opened.error;
    }
  }
  if (error == WIN32_ERROR_SHARING_VIOLATION) {
    const auto pid = holder(api, path);
    return LockRefusal{"reset under way: another reset of this user's app is running" +
                           (pid ? " (pid " + std::to_string(*pid) + ")" : std::string()),
                       RESET_UNDER_WAY_STATUS};
  }
  return LockRefusal{"not started: cannot open the lock file " + utf16_to_utf8_lossy(shown) + ": " +
                         os_error_text(messages, error),
                     exit_status(Outcome::not_started)};
}

}  // namespace fr::runner
