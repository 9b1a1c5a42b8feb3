/*
 * Turns the runner's command line into Options, or into a UsageError that says why not.
 * parse_command_line splits the line and drops the program name; parse_options then looks each
 * argument up in the OPTIONS table, reads its value and stops at the first problem. Rules that tie
 * several options together wait until the loop is done, so they hold whatever the order of options
 * on the line. usage_text prints from the same table, so a new option needs its row there as well
 * as a case in the switch.
 */
#include "runner/options.h"

#include <algorithm>
#include <limits>

#include "cmdline/command_line.h"
#include "runner/app_command_line.h"
#include "runner/path_rules.h"
#include "unicode/utf.h"

namespace fr::runner {

namespace {

std::string utf8(std::u16string_view text) { return utf16_to_utf8_lossy(text); }

const OptionRow* find_option(std::u16string_view argument) {
  for (const OptionRow& row : OPTIONS) {
    // A row without a name would match an empty argument, and any argument at all if it were
    // joined.
    if (row.name.empty()) {
      continue;
    }
    const bool named = row.joined
                           ? argument.starts_with(row.name)
                           : argument == row.name || (!row.alias.empty() && argument == row.alias);
    if (named) {
      return &row;
    }
  }
  return nullptr;
}

// "--factory-reset-outcome=completed" and the like belong to the runner alone:
// passed on as the app's own, they would forge what it is told.
bool is_runners_own_argument(std::u16string_view argument) {
  // Leading dashes and slashes are stripped in any mixture and case is ignored, so
  // /Factory-Reset-outcome=x is caught like --factory-reset-outcome=x.
  while (!argument.empty() && (argument.front() == u'-' || argument.front() == u'/')) {
    argument.remove_prefix(1);
  }
  constexpr std::u16string_view OWN = u"factory-reset-";
  return equal_ignoring_ascii_case(argument.substr(0, OWN.size()), OWN);
}

// Why a path option's value cannot be used; empty when it can.
std::optional<std::string> path_value_problem(std::u16string_view value) {
  // Never an option: an app that builds the line with an empty path must not
  // turn "--restart -n" into something else.
  if (value.starts_with(u"-")) {
    return std::string("it is an option");
  }
  return path_problem(value);
}

}  // namespace

std::string usage_text() {
  std::string text = "usage: start_factory_reset.exe";
  std::uint8_t line = 0;
  for (const OptionRow& row : OPTIONS) {
    if (row.synopsis.empty()) {
      continue;
    }
    // A break comes wherever usage_line differs from the row printed before, so the rows of one
    // line must stand together in OPTIONS.
    if (row.usage_line != line) {
      text += "\n          ";
      line = row.usage_line;
    }
    text += " ";
    text += row.synopsis;
  }
  return text + "\n";
}

std::variant<Options, UsageError> parse_options(const std::vector<std::u16string>& arguments) {
  Options options;
  std::array<bool, OPTIONS.size()> given{};
  std::size_t modes = 0;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::u16string_view arg = arguments[i];
    const OptionRow* row = find_option(arg);
    if (row == nullptr) {
      // "/?" and the like are options of other programs, never a path here.
      if (arg.starts_with(u"-") || arg.starts_with(u"/")) {
        return UsageError{"unknown option " + utf8(arg)};
      }
      if (!options.tool.empty()) {
        return UsageError{"unexpected argument \"" + utf8(arg) + "\""};
      }
      if (const auto problem = path_problem(arg)) {
        return UsageError{*problem, BAD_TOOL_PATH_PREFIX};
      }
      if (!is_tool_name(ordinary_form(arg))) {
        return UsageError{"its name must be factory_reset.exe", BAD_TOOL_PATH_PREFIX};
      }
      options.tool = arg;
      continue;
    }
    // row points into OPTIONS, so the difference is its position there, which is also its slot in
    // given.
    const auto index = static_cast<std::size_t>(row - OPTIONS.data());
    if (row->id == OptionId::reset || row->id == OptionId::dry_run) {
      // Counted, not refused as given twice: only one lone mode runs anything.
      ++modes;
      options.mode = row->id == OptionId::reset ? Mode::reset : Mode::dry_run;
      continue;
    }
    if (given[index] && !row->repeatable) {
      return UsageError{utf8(row->name) + " given twice"};
    }
    given[index] = true;
    const std::u16string_view value =
        row->joined ? arg.substr(row->name.size())
                    : (i + 1 < arguments.size() ? std::u16string_view(arguments[i + 1]) : u"");
    // Tells a missing value from an empty one, as value is empty in both cases: --restart as the
    // last argument has none.
    const bool has_value = row->joined || i + 1 < arguments.size();
    // Steps over the value just read. has_value is also true for a joined row, so such a row must
    // leave takes_value false, or the argument after it would be skipped.
    if (row->takes_value && has_value) {
      ++i;
    }
    switch (row->id) {
      case OptionId::time_limit: {
        const auto seconds = whole_number<std::uint32_t>(value, LONGEST_TIME_LIMIT_S);
        if (!seconds) {
          return UsageError{"--time-limit takes a whole number of seconds from 1 to 86400"};
        }
        options.time_limit_s = *seconds;
        break;
      }
      case OptionId::retry_for:
        // The last argument lets 0 through. The result stays an optional, so the test below fails
        // on unreadable text and not on a value of 0.
        options.retry_for_s = whole_number<std::uint32_t>(value, LONGEST_RETRY_FOR_S, 0);
        if (!options.retry_for_s) {
          return UsageError{"--retry-for takes a whole number of seconds from 0 to 600"};
        }
        break;
      case OptionId::after_pid:
      case OptionId::after_handle:
        // True once an earlier argument has set either of the two, so a process id followed by a
        // handle is refused, and the reverse too.
        if (options.hand_off()) {
          return UsageError{"one --after-pid or --after-handle at most"};
        }
        if (row->id == OptionId::after_pid) {
          options.after_pid =
              whole_number<std::uint32_t>(value, std::numeric_limits<std::uint32_t>::max());
          if (!options.after_pid) {
            return UsageError{"--after-pid takes the app's process id in decimal"};
          }
        } else {
          options.after_handle =
              whole_number<ProcessHandle>(value, std::numeric_limits<ProcessHandle>::max());
          if (!options.after_handle) {
            return UsageError{"--after-handle takes an inherited process handle in decimal"};
          }
        }
        break;
      case OptionId::restart:
      case OptionId::report: {
        const auto problem =
            has_value ? path_value_problem(value) : std::optional<std::string>("it is missing");
        if (problem) {
          return UsageError{utf8(row->name) +
                            " takes an absolute path that names one file: " + *problem};
        }
        if (row->id == OptionId::restart) {
          options.restart = value;
        } else {
          // Both forms are kept: report_argument hands the app the path as it was given, while the
          // long form is the one checked by report_name_problem below.
          options.report = {std::u16string(value), long_form(ordinary_form(value))};
        }
        break;
      }
      case OptionId::restart_arg:
        if (is_runners_own_argument(value)) {
          return UsageError{
              "a --restart-arg= value begins with factory-reset-, as the runner's own arguments "
              "do: drop the runner's arguments before passing on the app's own"};
        }
        // Kept in the order given, empty values too, which quote_argument later writes as a pair
        // of quotes.
        options.restart_args.emplace_back(value);
        break;
      case OptionId::reset:
      case OptionId::dry_run:
      case OptionId::tool:
        break;
    }
  }
  // None is refused like two, so neither mode is ever a default.
  if (modes != 1) {
    return UsageError{std::string(NO_MODE_REASON), NO_MODE_PREFIX};
  }
  if (!options.restart.empty() && !options.hand_off()) {
    // The app would still be running: a second copy.
    return UsageError{"--restart needs --after-pid or --after-handle"};
  }
  if (!options.restart_args.empty() && options.restart.empty()) {
    return UsageError{"--restart-arg needs --restart"};
  }
  if (is_batch_file(options.restart)) {
    // cmd.exe would parse the arguments again, by rules of its own.
    return UsageError{"--restart cannot be a .bat or .cmd file"};
  }
  // With arguments present the name is not looked at, since an interpreter can then be given the
  // app's script.
  if (options.restart_args.empty()) {
    if (const auto interpreter = interpreter_name(ordinary_form(options.restart))) {
      return UsageError{"--restart names an interpreter (" + utf8(*interpreter) +
                        "): pass its script first with --restart-arg="};
    }
  }
  if (!options.report.empty()) {
    if (const auto problem = report_name_problem(options.report.written)) {
      return UsageError{"--report cannot be written there: " + *problem};
    }
  }
  // Needs the restart path, its arguments and the report path together, so it comes after the
  // loop. A line of exactly the limit is refused as well, matching the test in parse_command_line.
  if (!options.restart.empty() && longest_restart_line(options) >= CUT_COMMAND_LINE) {
    return UsageError{"the app's command line would be longer than Windows allows"};
  }
  return options;
}

std::variant<Options, UsageError> parse_command_line(std::u16string_view line) {
  if (line.size() >= CUT_COMMAND_LINE) {
    return UsageError{"the command line is as long as Windows allows, so it may have been cut"};
  }
  std::vector<std::u16string> arguments = split_command_line(line);
  // The first item is the program's own name. An empty list goes on as it is, and parse_options
  // refuses it for want of a mode.
  if (!arguments.empty()) {
    arguments.erase(arguments.begin());
  }
  return parse_options(arguments);
}

}  // namespace fr::runner
