/*
 * Pins the text that uncaught_exception_message and library_check_text build in an ExceptionText
 * buffer supplied by the caller. The first joins a type name and an optional text, and cuts what
 * does not fit without splitting a UTF-8 character. The second fills a printf-like format from a
 * va_list, which the check_text helper makes from ordinary arguments.
 */
#include "failure_report/exception_text.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace fr {
namespace {

TEST(UncaughtExceptionMessage, NamesTheTypeThenTheTextWhenThereIsOne) {
  ExceptionText buffer{};
  EXPECT_EQ(uncaught_exception_message(buffer, "std::length_error", "vector::reserve"),
            "uncaught exception std::length_error: vector::reserve");
  EXPECT_EQ(uncaught_exception_message(buffer, "std::logic_error", ""),
            "uncaught exception std::logic_error");
}

TEST(UncaughtExceptionMessage, ALongTextIsCutToTheBuffer) {
  ExceptionText buffer{};
  const std::string what(2000, 'w');
  const auto message = uncaught_exception_message(buffer, "std::logic_error", what);
  EXPECT_EQ(message.size(), buffer.size());
  EXPECT_TRUE(message.starts_with("uncaught exception std::logic_error: www"));
}

TEST(UncaughtExceptionMessage, ALongNonAsciiTextIsCutOnACharacterBoundary) {
  // Two-, three- and four-byte characters, each starting at every offset from the
  // buffer's end in turn.
  for (const std::string character : {"\u00e9", "\u20ac", "\U0001F600"}) {
    // The 37-byte prefix plus lead shifts where the cut falls. With a four-byte character, leads 0
    // to 3 give each possible remainder at the buffer's end, so an exact fit and a cut after one,
    // two or three of its bytes all come up.
    for (std::size_t lead = 0; lead < 4; ++lead) {
      SCOPED_TRACE(character + " after " + std::to_string(lead) + " ASCII bytes");
      std::string what(lead, 'a');
      while (what.size() < 2000) {
        what += character;
      }
      ExceptionText buffer{};
      const auto message = uncaught_exception_message(buffer, "std::logic_error", what);
      EXPECT_LE(message.size(), buffer.size());
      // Fewer bytes than one character may stay unused, so 0 to 3 for a four-byte one. A larger
      // gap would mean that a character which still fitted was dropped.
      EXPECT_GT(message.size(), buffer.size() - character.size());
      EXPECT_TRUE(
          message.starts_with("uncaught exception std::logic_error: " + what.substr(0, lead)));
      // Whole characters only: the text after the ASCII is a run of them.
      const std::string_view rest =
          message.substr(std::string_view("uncaught exception std::logic_error: ").size() + lead);
      EXPECT_EQ(rest.size() % character.size(), 0u);
      EXPECT_EQ(std::string(rest), what.substr(lead, rest.size()));
    }
  }
}

std::string check_text(const char* format, ...) {
  ExceptionText buffer{};
  va_list arguments;
  va_start(arguments, format);
  // Copied into a std::string, since buffer ends with this call and a view into it would dangle.
  std::string text(library_check_text(buffer, format, arguments));
  va_end(arguments);
  return text;
}

TEST(LibraryCheckText, FillsTheLibrarysDirectives) {
  EXPECT_EQ(check_text("%s: __pos (which is %zu) > this->size() (which is %zu)",
                       "basic_string::substr", std::size_t{9}, std::size_t{3}),
            "basic_string::substr: __pos (which is 9) > this->size() (which is 3)");
  EXPECT_EQ(check_text("%zu%% of %s", std::size_t{18446744073709551615u}, "all"),
            "18446744073709551615% of all");
  // Anything else stands as it is.
  EXPECT_EQ(check_text("50%d %", std::size_t{1}), "50%d %");
  EXPECT_EQ(check_text("plain"), "plain");
}

}  // namespace
}  // namespace fr
