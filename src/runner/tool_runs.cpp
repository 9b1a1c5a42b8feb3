#include "runner/run.h"

#include <algorithm>
#include <utility>

#include "os_file/os_file.h"
#include "path_text/path_text.h"
#include "reset/reset.h"
#include "runner/app_command_line.h"
#include "runner/outcome.h"
#include "runner/path_rules.h"
#include "runner/tool_output.h"
#include "unicode/utf.h"
#include "version/version.h"
#include "win32/win32_facts.h"

namespace fr::runner {

namespace {

std::string utf8(std::u16string_view text) { return utf16_to_utf8_lossy(text); }

// The pauses between runs of the tool while a file is held: growing, then level.
constexpr std::uint32_t FIRST_PAUSE_MS = 100;
constexpr std::uint32_t LONGEST_PAUSE_MS = 1000;

}  // namespace

// Runs the tool, and again while a file it must remove is held for a moment
// (a scanner, an indexer, a sync tool), until --retry-for has passed.
bool Run::run_tool() {
  const std::uint64_t retry_ms = std::uint64_t{options_.retry_seconds()} * 1000;
  std::optional<std::uint64_t> first_end;
  std::uint32_t pause_ms = FIRST_PAUSE_MS;
  std::uint32_t attempts = 0;
  ToolRun tool;
  for (;;) {
    if (app_again(attempts == 0)) {
      if (attempts == 0) {
        return false;
      }
      break;
    }
    result_.attempts = ++attempts;
    const std::u16string exe = tool_path(api_, options_);
    std::u16string line = u"\"" + exe + u"\"";
    if (options_.dry_run()) {
      line += u" -n";
    }
    tool = api_.run_tool(exe, std::move(line), options_.time_limit_s * 1000);
    if (tool.start_error != 0) {
      not_started("cannot start " + utf8(exe) + ": ", tool.start_error);
      return true;
    }
    if (!held_for_a_moment(tool)) {
      break;
    }
    const std::uint64_t now = api_.tick_ms();
    first_end = first_end.value_or(now);
    const std::uint64_t waited = now - *first_end;
    if (waited >= retry_ms) {
      break;
    }
    api_.sleep_ms(static_cast<std::uint32_t>(std::min<std::uint64_t>(pause_ms, retry_ms - waited)));
    pause_ms = std::min(pause_ms * 2, LONGEST_PAUSE_MS);
  }
  conclude(std::move(tool));
  return result_.not_restarted == std::nullopt;
}

bool Run::held_for_a_moment(const ToolRun& tool) {
  if (tool.timed_out || tool.exit_status == 0) {
    return false;
  }
  const ToolReading reading = read_tool_output(tool.standard_error);
  const auto code = reading.message ? trailing_os_error(*reading.message) : std::nullopt;
  return code.has_value() &&
         (*code == WIN32_ERROR_SHARING_VIOLATION || *code == WIN32_ERROR_LOCK_VIOLATION);
}

// Who holds the file where the run stopped, where the system can tell.
void Run::tell_holders() {
  if (!result_.folder || !result_.stopped_at || !result_.error_code ||
      (*result_.error_code != WIN32_ERROR_SHARING_VIOLATION &&
       *result_.error_code != WIN32_ERROR_LOCK_VIOLATION)) {
    return;
  }
  const auto name = std::find(LOCAL_FILE_NAMES.begin(), LOCAL_FILE_NAMES.end(),
                              utf8_to_utf16(*result_.stopped_at));
  if (name == LOCAL_FILE_NAMES.end()) {
    return;
  }
  const HeldBy held = api_.held_by(long_form(join_path(utf8_to_utf16(*result_.folder), *name)));
  if (held.error != 0 || held.holders.empty()) {
    return;
  }
  std::string holders;
  for (const Holder& holder : held.holders) {
    // After a hand-off the app has ended: a copy of it started by hand, say.
    const bool copy = app_info_ && is_copy_of_app(api_, holder.pid, *app_info_);
    held_by_copy_ = held_by_copy_ || copy;
    holders += (holders.empty() ? "" : ", ") + utf8(holder.name) + " (pid " +
               std::to_string(holder.pid) + (copy ? ", a copy of the app)" : ")");
  }
  result_.held_by = holders;
  say("held by: " + holders);
}

void Run::conclude(ToolRun tool) {
  result_.tool_output = std::move(tool.standard_error);
  const ToolReading reading = read_tool_output(result_.tool_output);
  result_.folder = reading.folder;
  result_.message = reading.message;
  if (tool.timed_out) {
    result_.outcome = Outcome::timed_out;
    say("timed out: the tool was ended after " + seconds());
    if (!result_.message) {
      result_.message = "the tool did not end within " + seconds() + " and was ended";
    }
  } else {
    result_.exit_status = tool.exit_status;
    say("exit status: " + std::to_string(tool.exit_status));
    // Whoever kills a process chooses its exit status: 0 alone is not success.
    const bool dry_run = options_.dry_run();
    const bool success_line = dry_run ? reading.dry_run_line : reading.completion_line;
    if (tool.exit_status == 0 && success_line) {
      result_.outcome = dry_run ? Outcome::dry_run : Outcome::completed;
      result_.message = dry_run ? "dry run: nothing was removed" : "the reset completed";
    } else {
      result_.outcome = Outcome::failed;
      if (!result_.message) {
        result_.message = "the tool ended with exit status " + std::to_string(tool.exit_status) +
                          (dry_run ? " without its dry-run line" : " without its completion line");
      }
    }
  }
  const bool stopped = result_.outcome == Outcome::failed || result_.outcome == Outcome::timed_out;
  if (stopped) {
    result_.error_code = reading.message ? trailing_os_error(*reading.message) : std::nullopt;
  }
  if (result_.folder) {
    say("folder: " + *result_.folder);
  }
  if (stopped && !options_.dry_run() && result_.folder) {
    result_.stopped_at = stopped_at(api_, *result_.folder);
    say("stopped at: " + *result_.stopped_at);
    tell_holders();
  }
  tell_outcome(reading.message.has_value());
  if (result_.outcome == Outcome::completed && result_.folder) {
    result_.warning = unreachable_warning(api_, files_, *result_.folder);
    if (result_.warning) {
      say("warning: " + *result_.warning);
    }
  }
}

void Run::tell_outcome(bool tool_message) {
  if (result_.outcome == Outcome::completed) {
    say("reset completed");
  } else if (result_.outcome == Outcome::dry_run) {
    say("dry run");
  } else if (result_.outcome != Outcome::failed) {
    return;
  } else if (!tool_message) {
    say("failed:");
    (void)api_.write_output(result_.tool_output);
  } else if (result_.message->ends_with(os_error_suffix(WIN32_ERROR_SHARING_VIOLATION))) {
    // A file in use. After a hand-off the app has ended: it is held by another
    // program, such as a helper process of the app, or by a copy of the app.
    say((!options_.hand_off() ? "close the app first: "
         : held_by_copy_      ? "in use by a copy of the app: "
                              : "in use by another program: ") +
        *result_.message);
  } else {
    say("reset failed: " + *result_.message);
  }
}

}  // namespace fr::runner
