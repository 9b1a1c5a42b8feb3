/*
 * Checks the conversions between UTF-16 and UTF-8 and the walk over code points. Valid text must
 * convert both ways and agree between the strict and the lossy form. The two forms differ only on
 * unpaired surrogates, which the strict one refuses and the lossy one replaces.
 */
#include "unicode/utf.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace fr {
namespace {

struct Encoding {
  std::u16string_view utf16;
  std::string_view utf8;
};

// The edges of each UTF-8 length and of the surrogate block.
constexpr Encoding kValid[] = {
    {u"", ""},
    {u"A", "A"},
    {u"\u007F", "\x7F"},
    {u"\u0080", "\xC2\x80"},
    {u"\u07FF", "\xDF\xBF"},
    {u"\u0800", "\xE0\xA0\x80"},
    {u"\uD7FF", "\xED\x9F\xBF"},
    {u"\uE000", "\xEE\x80\x80"},
    {u"\uFFFF", "\xEF\xBF\xBF"},
    {u"\U00010000", "\xF0\x90\x80\x80"},
    {u"\U0001F600", "\xF0\x9F\x98\x80"},
    {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
    {u"C:\\Users\\J\u00F6rg\\AppData", "C:\\Users\\J\xC3\xB6rg\\AppData"},
};

TEST(Utf, ValidTextConvertsBothWays) {
  for (const auto& e : kValid) {
    SCOPED_TRACE(e.utf8);
    EXPECT_EQ(utf16_to_utf8(e.utf16), std::string(e.utf8));
    EXPECT_EQ(utf16_to_utf8_lossy(e.utf16), e.utf8);
    EXPECT_EQ(utf8_to_utf16(e.utf8), e.utf16);
  }
}

struct Unpaired {
  std::u16string_view utf16;
  std::string_view lossy;
};

TEST(Utf, UnpairedSurrogatesFailStrictAndBecomeReplacementCharactersLossy) {
  constexpr std::string_view fffd = "\xEF\xBF\xBD";
  const Unpaired cases[] = {
      {u"\xD800", fffd},
      {u"\xDBFF", fffd},
      {u"\xDC00", fffd},
      {u"\xDFFF", fffd},
      {u"a\xD800", "a\xEF\xBF\xBD"},
      {u"\xD800"
       u"a",
       "\xEF\xBF\xBD"
       "a"},
      // A low before a high is no pair: two replacements.
      {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Only the high directly before the low pairs with it.
      {u"\xD800\xD800\xDC00", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {u"\xD800\xDC00\xDC00", "\xF0\x90\x80\x80\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lossy);
    EXPECT_FALSE(utf16_to_utf8(c.utf16).has_value());
    EXPECT_EQ(utf16_to_utf8_lossy(c.utf16), c.lossy);
  }
}

TEST(Utf, CodePointWalkKeepsUnpairedSurrogates) {
  std::u32string seen;
  // Five units give four code points: only D83D DE00 is joined, and the lone surrogates arrive
  // with their own values instead of U+FFFD.
  for_each_code_point(std::u16string_view(u"a\xDC00\xD83D\xDE00\xD800"),
                      [&](char32_t cp) { seen += cp; });
  EXPECT_EQ(seen, U"a\xDC00\U0001F600\xD800");
}

}  // namespace
}  // namespace fr
