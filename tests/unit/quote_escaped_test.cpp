#include "failure_report/quote_escaped.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace fr {
namespace {

struct Utf8Case {
  std::string_view text;
  std::string_view quoted;
};

TEST(QuoteEscaped, EscapesByTheFirstMatchingRule) {
  using namespace std::string_view_literals;
  const Utf8Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\\", R"("\\")"},
      {"\"", R"("\"")"},
      {"\0"sv, R"("\0")"},
      {"a\0b"sv, R"("a\0b")"},
      {"\t", R"("\t")"},
      {"\n", R"("\n")"},
      {"\r", R"("\r")"},
      {"Access is denied.\r\n", R"("Access is denied.\r\n")"},
      {"C:\\Users\\x\"y", R"("C:\\Users\\x\"y")"},
      // Printable ASCII other than backslash and double quote stays, the
      // single quote and the space included.
      {" !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~", R"(" !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~")"},
      {"it's", R"("it's")"},
      // Grapheme_Extend: nonspacing marks and the spacing marks that extend.
      {"e\u0301", R"("e\u{301}")"},
      {"\u09BE", R"("\u{9be}")"},
      {"\U0001D165", R"("\u{1d165}")"},
      {"\U000E0100", R"("\u{e0100}")"},
      {"\u200D", R"("\u{200d}")"},
      // A spacing mark without Grapheme_Extend shows as itself.
      {"\u0903", "\"\u0903\""},
      // Cc
      {"\x01", R"("\u{1}")"},
      {"\x1B[0m", R"("\u{1b}[0m")"},
      {"\x7F", R"("\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},
      // Cf
      {"\u200B", R"("\u{200b}")"},
      {"\uFEFF", R"("\u{feff}")"},
      {"\U000E0001", R"("\u{e0001}")"},
      // Co
      {"\uE000", R"("\u{e000}")"},
      {"\U000F0000", R"("\u{f0000}")"},
      {"\U0010FFFD", R"("\u{10fffd}")"},
      // Cn, also just past the end of a First/Last range of UnicodeData.txt.
      {"\xCD\xB8", R"("\u{378}")"},
      {"\xF0\xAA\x9B\xA0", R"("\u{2a6e0}")"},
      {"\xF0\x98\x9F\xB8", R"("\u{187f8}")"},
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},
      // Zl, Zp, Zs
      {"\u2028", R"("\u{2028}")"},
      {"\u2029", R"("\u{2029}")"},
      {"\u00A0", R"("\u{a0}")"},
      {"\u3000", R"("\u{3000}")"},
      // Printable beyond ASCII, inside First/Last ranges and outside the BMP.
      {"\u00E9\u4E2D\uD7A3\u4DBF", "\"\u00E9\u4E2D\uD7A3\u4DBF\""},
      {"\U00020000\U00020BB7\U0002A6DF\U00017001", "\"\U00020000\U00020BB7\U0002A6DF\U00017001\""},
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_escaped(c.text), c.quoted) << "text: " << c.text;
  }
}

struct Utf16Case {
  std::u16string_view units;
  std::string_view quoted;
};

TEST(QuoteEscaped, Utf16ShowsUnpairedSurrogatesAsCodePointEscapes) {
  const Utf16Case cases[] = {
      {u"\xD800", R"("\u{d800}")"},
      {u"\xDC00", R"("\u{dc00}")"},
      {u"\xDBFF", R"("\u{dbff}")"},
      {u"a\xD800", R"("a\u{d800}")"},
      {u"\xD800"
       u"a",
       R"("\u{d800}a")"},
      {u"\xDE00\xD83D", R"("\u{de00}\u{d83d}")"},
      {u"\xD800\xD83D\xDE00", "\"\\u{d800}\U0001F600\""},
      {u"\xD83D\xDE00\xDFFF", "\"\U0001F600\\u{dfff}\""},
      {u"\xDB40\xDC01", R"("\u{e0001}")"},
      {u"C:\\it's \"x\"\r\n\t\u0301\u00A0\u00E9", R"("C:\\it's \"x\"\r\n\t\u{301}\u{a0}é")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_escaped(c.units), c.quoted) << "expected: " << c.quoted;
  }
}

}  // namespace
}  // namespace fr
