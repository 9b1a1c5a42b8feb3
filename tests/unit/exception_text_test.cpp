#include "failure_report/exception_text.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstddef>
#include <string>

namespace fr {
namespace {

TEST(UncaughtExceptionMessage, SpellsTheTypeAsCppDoes) {
  struct Case {
    const char* mangled;
    const char* what;
    const char* message;
  };
  const Case cases[] = {
      {"St12length_error", "vector::reserve",
       "uncaught exception std::length_error: vector::reserve"},
      {"N2fr8ProbeErrE", "", "uncaught exception fr::ProbeErr"},
      {"NSt8ios_base7failureE", "x", "uncaught exception std::ios_base::failure: x"},
      {"*N2fr8ProbeErrE", "", "uncaught exception fr::ProbeErr"},
      {"10Standalone", "why", "uncaught exception Standalone: why"},
      // Forms this reader cannot spell are shown as they are.
      {"i", "", "uncaught exception i"},
      {"N2frE", "", "uncaught exception N2frE"},
      {"N2fr8ProbeErr", "", "uncaught exception N2fr8ProbeErr"},
      {"St99short", "", "uncaught exception St99short"},
      {"PKc", "", "uncaught exception PKc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mangled);
    ExceptionText buffer{};
    EXPECT_EQ(uncaught_exception_message(buffer, c.mangled, c.what), c.message);
  }
}

TEST(UncaughtExceptionMessage, ALongTextIsCutToTheBuffer) {
  ExceptionText buffer{};
  const std::string what(2000, 'w');
  const auto message = uncaught_exception_message(buffer, "St11logic_error", what);
  EXPECT_EQ(message.size(), buffer.size());
  EXPECT_TRUE(message.starts_with("uncaught exception std::logic_error: www"));
}

std::string check_text(const char* format, ...) {
  ExceptionText buffer{};
  va_list arguments;
  va_start(arguments, format);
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
