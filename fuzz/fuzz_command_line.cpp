// Command-line splitting and argument conversion.
//
// Input: one byte of layout choices, then UTF-16 units (see ByteReader).
// 1. The units as a raw command line: splitting keeps every unit that is not a
//    quote, backslash or blank, in order, and conversion agrees with the split.
// 2. The units cut at NUL into a program name and arguments: quoting them by the
//    inverse of the splitting rules and splitting again gives them back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "bin/factory_reset/run.h"
#include "cmdline/command_line.h"
#include "fuzz_support.h"

namespace {

using fr::fuzz::has_unpaired_surrogate;
using fr::fuzz::without;

// Layout choices taken from the first byte.
constexpr std::uint8_t QUOTE_PROGRAM = 0x01;   // quote the program name even when bare would do
constexpr std::uint8_t TAB_SEPARATOR = 0x02;   // separate by a tab instead of a space
constexpr std::uint8_t WIDE_SEPARATOR = 0x04;  // separate by a space and a tab
constexpr std::uint8_t QUOTE_ALWAYS = 0x08;    // quote every argument
constexpr std::uint8_t DOUBLED_QUOTE = 0x10;   // write a literal quote as "" where allowed
constexpr std::uint8_t TRAILING_BLANK = 0x20;  // end the line with a blank

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

// Conversion fails exactly on the first element (program name included) with
// an unpaired surrogate; otherwise it yields the arguments after the program
// name as UTF-8, and the dry-run test is a plain search for the two flags.
void check_conversion(const std::vector<std::u16string>& split) {
  const auto converted = fr::convert_arguments(split);
  const std::u16string* first_bad = nullptr;
  for (const auto& element : split) {
    if (has_unpaired_surrogate(element)) {
      first_bad = &element;
      break;
    }
  }
  if (first_bad != nullptr) {
    const auto* bad = std::get_if<std::u16string>(&converted);
    FUZZ_CHECK(bad != nullptr);
    FUZZ_CHECK(*bad == *first_bad);
    const std::string message = fr::invalid_argument_message(*bad);
    FUZZ_CHECK(fr::fuzz::is_valid_utf8(message));
    FUZZ_CHECK(!message.empty() && message.back() == '"');
    return;
  }
  const auto* arguments = std::get_if<std::vector<std::string>>(&converted);
  FUZZ_CHECK(arguments != nullptr);
  FUZZ_CHECK(arguments->size() + 1 == split.size());
  bool flag_present = false;
  for (std::size_t i = 0; i < arguments->size(); ++i) {
    FUZZ_CHECK((*arguments)[i] == fr::fuzz::reference_utf8_lossy(split[i + 1]));
    flag_present = flag_present || split[i + 1] == u"-n" || split[i + 1] == u"--dry-run";
  }
  FUZZ_CHECK(fr::is_dry_run(*arguments) == flag_present);
}

void check_raw_line(std::u16string_view line) {
  const auto split = fr::split_command_line(line);
  FUZZ_CHECK(!split.empty());
  // Splitting only drops blanks and quotes and folds backslashes: everything
  // else comes through unchanged and in order.
  constexpr std::u16string_view SPECIAL = u"\"\\ \t";
  std::u16string kept;
  for (const auto& element : split) {
    kept += without(element, SPECIAL);
  }
  FUZZ_CHECK(kept == without(line, SPECIAL));
  for (std::size_t i = 1; i < split.size(); ++i) {
    // A blank inside an argument can only come from a quoted part.
    bool has_blank = false;
    for (const char16_t c : split[i]) {
      has_blank = has_blank || is_blank(c);
    }
    FUZZ_CHECK(!has_blank || line.find(u'"') != std::u16string_view::npos);
  }
  check_conversion(split);
}

// Writes an argument so that splitting gives it back.
void append_quoted(std::u16string& line, std::u16string_view argument, std::uint8_t layout) {
  bool needs_quotes = argument.empty() || (layout & QUOTE_ALWAYS) != 0;
  for (const char16_t c : argument) {
    needs_quotes = needs_quotes || is_blank(c) || c == u'"';
  }
  if (!needs_quotes) {
    line += argument;  // without a quote, backslashes are literal
    return;
  }
  line += u'"';
  for (std::size_t i = 0; i < argument.size();) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == u'\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      // They precede the closing quote.
      line.append(backslashes * 2, u'\\');
    } else if (argument[i] == u'"') {
      line.append(backslashes * 2, u'\\');
      line += (backslashes == 0 && (layout & DOUBLED_QUOTE) != 0) ? u"\"\"" : u"\\\"";
      ++i;
    } else {
      line.append(backslashes, u'\\');
      line += argument[i];
      ++i;
    }
  }
  line += u'"';
}

void check_round_trip(std::u16string_view units, std::uint8_t layout) {
  std::vector<std::u16string> expected;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = units.find(u'\0', start);
    expected.emplace_back(units.substr(start, nul - start));
    if (nul == std::u16string_view::npos) {
      break;
    }
    start = nul + 1;
  }
  // The program name loses its quotes; it keeps its backslashes either way.
  expected[0] = without(expected[0], u"\"");

  std::u16string line;
  const std::u16string& program = expected[0];
  bool quote_program = program.empty() || (layout & QUOTE_PROGRAM) != 0;
  for (const char16_t c : program) {
    quote_program = quote_program || is_blank(c);
  }
  line += quote_program ? u"\"" + program + u"\"" : program;
  const std::u16string_view separator = (layout & WIDE_SEPARATOR) != 0  ? u" \t"
                                        : (layout & TAB_SEPARATOR) != 0 ? u"\t"
                                                                        : u" ";
  for (std::size_t i = 1; i < expected.size(); ++i) {
    line += separator;
    append_quoted(line, expected[i], layout);
  }
  if ((layout & TRAILING_BLANK) != 0) {
    line += separator;
  }

  const auto split = fr::split_command_line(line);
  FUZZ_CHECK(split == expected);
  check_conversion(split);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fr::fuzz::ByteReader reader(data, size);
  const std::uint8_t layout = reader.byte();
  const std::u16string units = reader.units();
  check_raw_line(units);
  check_round_trip(units, layout);
  return 0;
}
