// The command lines the runner builds: one argument quoted for the C runtime,
// and the line the app is started again with.
#pragma once

#include <string>
#include <string_view>

#include "runner/options.h"

namespace fr::runner {

inline constexpr std::u16string_view REPORT_ARGUMENT = u"--factory-reset-report=";
inline constexpr std::u16string_view REPORT_ERROR_ARGUMENT = u"--factory-reset-report-error=";
inline constexpr std::u16string_view OUTCOME_ARGUMENT = u"--factory-reset-outcome=";
// Room kept on the app's command line for --factory-reset-report-error=<message>.
inline constexpr std::size_t REPORT_ERROR_ROOM = 600;

// One argument quoted for CommandLineToArgvW and the C runtime.
std::u16string quote_argument(std::u16string_view argument);

// The argument that tells the restarted app where the report is.
std::u16string report_argument(const ReportPath& report);
// The argument that tells it why there is none: `message` cut to the room kept
// for it, its end (with the error's number) kept.
std::u16string report_error_argument(std::u16string_view message);

// The command line the app is started again with.
std::u16string restart_command_line(const Options& options, std::string_view outcome_word,
                                    std::u16string_view report_argument);

// The longest restart line this run could need: the longest outcome word and
// the report's path or the error in its place.
std::size_t longest_restart_line(const Options& options);

}  // namespace fr::runner
