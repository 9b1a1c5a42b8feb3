/*
 * Builds the command line the app is started again with, and works out beforehand how long it
 * could get. Restart arguments and the report argument pass through quote_argument, so that the
 * app's argument parsing gives back the same text. The length comes from running the same builder
 * over filler text, so a change to the line's layout is measured too.
 */
#include "runner/app_command_line.h"

#include <algorithm>

#include "runner/outcome.h"

#include "unicode/utf.h"

namespace fr::runner {

std::u16string quote_argument(std::u16string_view argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
    return std::u16string(argument);
  }
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (const char16_t c : argument) {
    if (c == u'\\') {
      // Held back until the next character decides: in a\"b the one backslash becomes three before
      // the quote.
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, u'\\');
  return out + u"\"";
}

std::u16string report_argument(const ReportPath& report) {
  return std::u16string(REPORT_ARGUMENT) + report.given;
}

std::u16string report_error_argument(std::u16string_view message) {
  std::u16string fitted(message);
  if (fitted.size() > REPORT_ERROR_ROOM) {
    // The 3 makes room for the dots: 700 units lose their first 103, and 597 plus 3 is 600.
    fitted.erase(0, fitted.size() - REPORT_ERROR_ROOM + 3);
    fitted.insert(0, u"...");
  }
  return std::u16string(REPORT_ERROR_ARGUMENT) + fitted;
}

std::u16string restart_command_line(const Options& options, std::string_view outcome_word,
                                    std::u16string_view report_argument) {
  std::u16string line = u"\"" + options.restart + u"\"";
  for (const std::u16string& argument : options.restart_args) {
    line += u" " + quote_argument(argument);
  }
  line += u" " + std::u16string(OUTCOME_ARGUMENT) + utf8_to_utf16(outcome_word);
  if (!report_argument.empty()) {
    line += u" " + quote_argument(report_argument);
  }
  return line;
}

std::size_t longest_restart_line(const Options& options) {
  // The report's path, or the error in its place (quoted: its room and two quotes).
  const std::size_t report_units =
      options.report.empty() ? 0
                             : std::max(quote_argument(report_argument(options.report)).size(),
                                        REPORT_ERROR_ARGUMENT.size() + REPORT_ERROR_ROOM + 2);
  // The filler holds no blank or quote, so quote_argument adds nothing to a size that already
  // counts the quotes.
  const std::u16string report_argument(report_units, u'x');
  return restart_command_line(options, outcome_word(LONGEST_WORD_OUTCOME), report_argument).size();
}

}  // namespace fr::runner
