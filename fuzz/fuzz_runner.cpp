// The runner's command line, its reading of the tool's quoting, and its
// quoting of the app's arguments.
//
// Input: one selector byte, then UTF-16 units (see ByteReader). The selector's
// low two bits pick the check:
// 0. The units as the runner's command line: parsing gives options with one
//    mode or a usage error, and a reset only for a lone --reset and no dry-run
//    flag among the arguments as the project splits them.
// 1. The same, padded with blanks to a length near Windows' limit (the
//    selector's next three bits move it): from the cut length on it is refused.
// 2. The units quoted by the tool and unescaped by the runner: the UTF-8 form
//    of the units, each unpaired surrogate as U+FFFD.
// 3. The units as arguments, each ended by NUL (the last one also by the end
//    of the input): quoted by the runner after a plain program name and split
//    again, they come back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmdline/command_line.h"
#include "failure_report/quote_escaped.h"
#include "fuzz_support.h"
#include "runner/app_command_line.h"
#include "runner/options.h"
#include "runner/tool_output.h"

namespace {

using fr::runner::Mode;
using fr::runner::Options;

void check_command_line(std::u16string_view line) {
  const auto parsed = fr::runner::parse_command_line(line);
  if (line.size() >= fr::runner::CUT_COMMAND_LINE) {
    FUZZ_CHECK(std::holds_alternative<fr::runner::UsageError>(parsed));
    return;
  }
  const auto* options = std::get_if<Options>(&parsed);
  if (options == nullptr) {
    return;
  }
  FUZZ_CHECK(options->mode == Mode::reset || options->mode == Mode::dry_run);
  if (options->mode != Mode::reset) {
    return;
  }
  // A reset deletes the user's files: it needs the one flag asking for it,
  // and nothing that asks for a dry run instead.
  const auto split = fr::split_command_line(line);
  std::size_t resets = 0;
  for (std::size_t i = 1; i < split.size(); ++i) {
    FUZZ_CHECK(split[i] != u"-n" && split[i] != u"--dry-run");
    resets += split[i] == u"--reset" ? 1 : 0;
  }
  FUZZ_CHECK(resets == 1);
}

void check_unescape(std::u16string_view units) {
  const std::string quoted = fr::quote_escaped(units);
  FUZZ_CHECK(fr::runner::unescape_quoted(quoted) == fr::fuzz::reference_utf8_lossy(units));
}

void check_argument_quoting(std::u16string_view units) {
  std::vector<std::u16string> arguments;
  std::size_t start = 0;
  while (start < units.size()) {
    const std::size_t nul = units.find(u'\0', start);
    arguments.emplace_back(units.substr(start, nul - start));
    start = nul == std::u16string_view::npos ? units.size() : nul + 1;
  }
  // The C runtime reads the program name by rules of its own: keep it plain.
  std::u16string line = u"app.exe";
  for (const auto& argument : arguments) {
    line += u' ';
    line += fr::runner::quote_argument(argument);
  }
  const auto split = fr::split_command_line(line);
  FUZZ_CHECK(!split.empty());
  FUZZ_CHECK(std::vector<std::u16string>(split.begin() + 1, split.end()) == arguments);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fr::fuzz::ByteReader reader(data, size);
  const std::uint8_t selector = reader.byte();
  std::u16string units = reader.units();
  switch (selector & 0x03) {
    case 0:
      check_command_line(units);
      break;
    case 1: {
      // Lines of the cut length minus 4 up to plus 3 (the input may be longer).
      const std::size_t length = fr::runner::CUT_COMMAND_LINE - 4 + ((selector >> 2) & 0x07);
      if (units.size() < length) {
        units.append(length - units.size(), u' ');
      }
      check_command_line(units);
      break;
    }
    case 2:
      check_unescape(units);
      break;
    default:
      check_argument_quoting(units);
      break;
  }
  return 0;
}
