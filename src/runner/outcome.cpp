/*
 * Two switches map an outcome to its word and its exit status. A completed run and a dry run share
 * status 0, so only the word tells them apart.
 */
#include "runner/outcome.h"

namespace fr::runner {

std::string_view outcome_word(Outcome outcome) {
  switch (outcome) {
    case Outcome::completed:
      return "completed";
    case Outcome::dry_run:
      return "dry-run";
    case Outcome::failed:
      return "failed";
    case Outcome::timed_out:
      return "timed-out";
    case Outcome::not_started:
      return "not-started";
    case Outcome::app_still_running:
      return "app-still-running";
  }
  // Reached only by a value outside the enum, which exit_status likewise treats as a failure.
  return "failed";
}

int exit_status(Outcome outcome) {
  switch (outcome) {
    case Outcome::completed:
    case Outcome::dry_run:
      return 0;
    case Outcome::failed:
      return 1;
    case Outcome::not_started:
      return 2;
    case Outcome::timed_out:
      return 3;
    case Outcome::app_still_running:
      return 4;
  }
  return 1;
}

}  // namespace fr::runner
