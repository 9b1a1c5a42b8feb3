// What came of a run: the word the restarted app and the report get, and the
// runner's exit status in place.
#pragma once

#include <cstdint>
#include <string_view>

namespace fr::runner {

enum class Outcome : std::uint8_t {
  completed,
  dry_run,
  failed,
  timed_out,
  not_started,
  app_still_running
};

std::string_view outcome_word(Outcome outcome);
int exit_status(Outcome outcome);

// The longest word, which the restart line must have room for.
inline constexpr Outcome LONGEST_WORD_OUTCOME = Outcome::app_still_running;

// Statuses of the runner's own refusals, before "ready": nothing was run,
// opened for writing or removed.
inline constexpr int USAGE_STATUS = 64;
inline constexpr int REPORT_PATH_STATUS = 65;      // the report cannot be written there
inline constexpr int JOB_STATUS = 66;              // in a job that would end it with the app
inline constexpr int RESET_UNDER_WAY_STATUS = 67;  // another reset of the user's app is running
inline constexpr int OTHER_COPIES_STATUS = 68;     // other copies of the app are running

}  // namespace fr::runner
