/*
 * Checks, mostly from tables of cases, how a raw UTF-16 command line becomes UTF-8 arguments and a
 * dry-run decision. The code under test is a chain: split_command_line cuts the line into
 * arguments with the program name first, convert_arguments drops that name and yields either UTF-8
 * arguments or the first argument it cannot convert, and is_dry_run looks for an exact flag in
 * what is left. Each step is tested alone, and the last test runs the whole chain, since quoting
 * and the dropped program name both affect whether a flag counts.
 */
#include "cmdline/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fr {
namespace {

using Args16 = std::vector<std::u16string>;
using Args8 = std::vector<std::string>;

struct SplitCase {
  std::u16string_view line;
  Args16 argv;
};

// The first element is the program name even when the line is empty or starts with a blank, so a
// result has at least one element. Backslashes count only in front of a double quote: in a\\\"b c,
// three of them give one backslash and a literal quote, no quoted part opens, and c becomes its
// own argument.
TEST(SplitCommandLine, FollowsTheRuntimeRules) {
  const SplitCase cases[] = {
      // The program name: quotes dropped, backslashes literal, ends at a blank.
      {u"", {u""}},
      {u"prog", {u"prog"}},
      {u"prog   ", {u"prog"}},
      {u" a b", {u"", u"a", u"b"}},
      {u"C:\\Program Files\\fr.exe -n", {u"C:\\Program", u"Files\\fr.exe", u"-n"}},
      {u"\"C:\\Program Files\\fr.exe\" -n", {u"C:\\Program Files\\fr.exe", u"-n"}},
      {u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},
      {u"pro\"g ram\"x\ty", {u"prog ramx", u"y"}},
      {u"\"\" a", {u"", u"a"}},
      // Blanks separate; runs of them count once; no empty argument from them.
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"prog \t a\t\tb  \t", {u"prog", u"a", u"b"}},
      {u"prog\ta", {u"prog", u"a"}},
      {u"prog a\nb\u3000c", {u"prog", u"a\nb\u3000c"}},
      // Quoted parts.
      {u"prog \"a b\" c", {u"prog", u"a b", u"c"}},
      {u"prog a\"b c\"d", {u"prog", u"ab cd"}},
      {u"prog \"a\tb\"", {u"prog", u"a\tb"}},
      {u"prog \"a b", {u"prog", u"a b"}},
      {u"prog a\"\"b", {u"prog", u"ab"}},
      // Empty arguments.
      {u"prog \"\"", {u"prog", u""}},
      {u"prog \"\" \"\"", {u"prog", u"", u""}},
      {u"prog a \"\" b", {u"prog", u"a", u"", u"b"}},
      {u"prog \"", {u"prog", u""}},
      // Two double quotes inside a quoted part: one literal quote, still quoted.
      {u"prog \"a\"\"b\"", {u"prog", u"a\"b"}},
      {u"prog \"a b\"\" c\" d", {u"prog", u"a b\" c", u"d"}},
      {u"prog \"\"\"\"", {u"prog", u"\""}},
      {u"prog \"a\"\"\"", {u"prog", u"a\""}},
      // 2n backslashes before a quote: n backslashes, the quote delimits.
      {u"prog a\\\\\"b c\"", {u"prog", u"a\\b c"}},
      {u"prog \\\\\\\\\"x y\"", {u"prog", u"\\\\x y"}},
      {u"prog \"a\\\\\" b", {u"prog", u"a\\", u"b"}},
      {u"prog \"C:\\dir\\\\\"", {u"prog", u"C:\\dir\\"}},
      {u"prog \"a\\\\\"\"b\"", {u"prog", u"a\\\"b"}},
      // 2n+1 backslashes before a quote: n backslashes and a literal quote.
      {u"prog a\\\"b", {u"prog", u"a\"b"}},
      {u"prog a\\\\\\\"b c", {u"prog", u"a\\\"b", u"c"}},
      {u"prog \"C:\\dir\\\" x", {u"prog", u"C:\\dir\" x"}},
      {u"prog \\\"a b\\\"", {u"prog", u"\"a", u"b\""}},
      // Backslashes anywhere else are literal, trailing ones included.
      {u"prog C:\\a\\\\b \\\\server\\share", {u"prog", u"C:\\a\\\\b", u"\\\\server\\share"}},
      {u"prog a\\ b\\\\", {u"prog", u"a\\", u"b\\\\"}},
      {u"prog \"a b\\\\", {u"prog", u"a b\\\\"}},
      // Code units pass through untouched, unpaired surrogates included.
      {u"prog \xD800 \xD83D\xDE00", {u"prog", u"\xD800", u"\xD83D\xDE00"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_command_line(c.line), c.argv)
        << "line: " << ::testing::PrintToString(std::u16string(c.line));
  }
}

// An empty argument is kept, and a surrogate pair becomes one four-byte UTF-8 sequence, not two
// three-byte ones.
TEST(ConvertArguments, DropsTheProgramNameAndConvertsTheRest) {
  const auto converted = convert_arguments({u"C:\\fr.exe", u"-n", u"J\u00F6rg\U0001F600", u""});
  // Ends the test before std::get could meet the wrong alternative.
  ASSERT_TRUE(std::holds_alternative<Args8>(converted));
  EXPECT_EQ(std::get<Args8>(converted), (Args8{"-n", "J\xC3\xB6rg\xF0\x9F\x98\x80", ""}));
}

TEST(ConvertArguments, YieldsTheFirstArgumentWithAnUnpairedSurrogate) {
  struct Case {
    Args16 split;
    std::u16string_view invalid;
  };
  // The program name is checked too, although a successful conversion drops it. With two bad
  // arguments the earlier one is reported, and a low surrogate before a high one is two unpaired
  // units, not a pair.
  const Case cases[] = {
      {{u"C:\\fr\xD800.exe", u"-n", u"b\xDC00"}, u"C:\\fr\xD800.exe"},
      {{u"prog", u"-n", u"b\xDC00", u"c\xD801"}, u"b\xDC00"},
      {{u"prog", u"\xDE00\xD83D"}, u"\xDE00\xD83D"},
  };
  for (const auto& c : cases) {
    const auto converted = convert_arguments(c.split);
    ASSERT_TRUE(std::holds_alternative<std::u16string>(converted));
    EXPECT_EQ(std::get<std::u16string>(converted), c.invalid);
  }
}

// Position does not matter, and neither "--" nor "--help" stops a later flag from counting. The
// comparison is case-sensitive and whole: no trimming, no combined letters such as "-dn", no "=1"
// suffix.
TEST(IsDryRun, MatchesOnlyTheExactFlags) {
  struct Case {
    Args8 arguments;
    bool dry_run;
  };
  const Case cases[] = {
      {{}, false},
      {{"-n"}, true},
      {{"--dry-run"}, true},
      {{"a", "b", "-n"}, true},
      {{"x", "--dry-run", "y"}, true},
      {{"--", "-n"}, true},
      {{"-n", "-n"}, true},
      {{"--help", "--dry-run"}, true},
      {{"-N"}, false},
      {{"--DRY-RUN"}, false},
      {{"/n"}, false},
      {{"-dn"}, false},
      {{"--n"}, false},
      {{"-n "}, false},
      {{" -n"}, false},
      {{"--dry-run=1"}, false},
      {{"--dry_run"}, false},
      {{"-dry-run"}, false},
      {{"--help"}, false},
      {{"-h"}, false},
      {{"/?"}, false},
      {{""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dry_run(c.arguments), c.dry_run)
        << "arguments: " << ::testing::PrintToString(c.arguments);
  }
}

// The flag as it arrives through the whole command line.
TEST(IsDryRun, AppliesToTheSplitAndConvertedCommandLine) {
  struct Case {
    std::u16string_view line;
    bool dry_run;
  };
  // Splitting removes delimiting quotes first, so --"dry-run" counts. A line holding just -n names
  // the program and is dropped, a blank inside the quotes stays in the argument, and escaped
  // quotes become characters of it, so the last two do not match.
  const Case cases[] = {
      {u"fr.exe \"-n\"", true}, {u"fr.exe --\"dry-run\"", true}, {u"\"-n\"", false},
      {u"-n", false},           {u"fr.exe \"-n \"", false},      {u"fr.exe \\\"-n\\\"", false},
  };
  for (const auto& c : cases) {
    const auto converted = convert_arguments(split_command_line(c.line));
    ASSERT_TRUE(std::holds_alternative<Args8>(converted));
    EXPECT_EQ(is_dry_run(std::get<Args8>(converted)), c.dry_run)
        << "line: " << ::testing::PrintToString(std::u16string(c.line));
  }
}

}  // namespace
}  // namespace fr
