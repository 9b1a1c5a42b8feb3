/*
 * Takes the tool from its command line to its exit status: arguments, the app's folder, then
 * either the dry-run notice or the reset. Each failure goes to stop_with_report, which ends the
 * process, so the lines after such a call can rely on the value just checked.
 */
#include "bin/factory_reset/run.h"

#include <string>
#include <variant>
#include <vector>

#include "cmdline/command_line.h"
#include "failure_report/quote_escaped.h"
#include "reset/reset.h"

namespace fr {

int run_tool(Runtime& runtime, KnownFolderApi& folders) {
  // Every argument is converted before anything is written or decided.
  const auto converted = convert_arguments(split_command_line(runtime.process.command_line()));
  if (const auto* invalid = std::get_if<std::u16string>(&converted)) {
    stop_with_report(runtime, invalid_argument_message(*invalid));
  }
  // The other alternative stopped above: get would only add a check that cannot fail.
  const auto& arguments = *std::get_if<std::vector<std::string>>(&converted);
  const bool dry_run = is_dry_run(arguments);

  const std::optional<Path> app_dir = resolve_app_dir(folders);
  if (!app_dir) {
    stop_with_report(runtime, NO_CONFIG_DIRECTORY_MESSAGE);
  }

  std::string folder_line(FOLDER_LINE_PREFIX);
  folder_line += path_display_text(*app_dir);
  // Written before the dry-run branch, so both kinds of run name the folder. A failed write stops
  // the tool here, before anything is removed.
  write_line(runtime, folder_line);

  if (dry_run) {
    write_line(runtime, DRY_RUN_NOTICE);
    return 0;
  }

  // A value here means failure; an empty outcome is success.
  if (const ResetOutcome failure = run_factory_reset(runtime.files, *app_dir)) {
    std::string message(RESET_FAILED_PREFIX);
    message += quote_escaped(failure->text);
    stop_with_report(runtime, message);
  }
  write_line(runtime, COMPLETION_LINE);
  return 0;
}

std::string invalid_argument_message(std::u16string_view argument) {
  return "command-line argument is not valid Unicode: " + quote_escaped(argument);
}

}  // namespace fr
