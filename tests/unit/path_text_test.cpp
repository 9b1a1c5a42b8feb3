#include "path_text/path_text.h"

#include <gtest/gtest.h>

#include "app_dir/app_dir.h"

namespace fr {
namespace {

struct JoinCase {
  std::u16string base, more, expected;
};

TEST(JoinPath, Table) {
  const JoinCase cases[] = {
      {u"C:\\Users\\Example\\AppData\\Roaming", u"com.corvantix.desktop",
       u"C:\\Users\\Example\\AppData\\Roaming\\com.corvantix.desktop"},
      {u"D:\\", u"com.corvantix.desktop", u"D:\\com.corvantix.desktop"},
      {u"\\\\server\\share\\Example", u"com.corvantix.desktop",
       u"\\\\server\\share\\Example\\com.corvantix.desktop"},
      {u"C:", u"data", u"C:data"},
      {u"", u"data", u"data"},
      {u"\\\\?\\C:\\a\\\\b", u"x", u"\\\\?\\C:\\a\\b\\x"},
      {u"\\\\?\\C:", u"x", u"\\\\?\\C:\\x"},
      // A trailing forward slash counts as a separator too.
      {u"C:/Users/", u"x", u"C:/Users/x"},
      // Inside a verbatim path "/" is an ordinary character; "." and ".." of the
      // base stay, while more's own separators are normalised.
      {u"\\\\?\\C:\\a/b\\.\\..", u"x/y", u"\\\\?\\C:\\a/b\\.\\..\\x\\y"},
      {u"\\\\?\\UNC\\server\\share\\dir", u"x", u"\\\\?\\UNC\\server\\share\\dir\\x"},
      {u"\\\\?\\C:\\a\\b", u"..\\.\\x", u"\\\\?\\C:\\a\\x"},
      // A name that brings its own root replaces the base, or keeps only its prefix.
      {u"C:\\a", u"D:\\b", u"D:\\b"},
      {u"C:\\a", u"\\b", u"C:\\b"},
      // Only an ASCII letter makes a bare drive.
      {u"1:", u"x", u"1:\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_path(c.base, c.more), c.expected)
        << path_display_text(c.base) << " + " << path_display_text(c.more);
  }
}

TEST(JoinPath, KeepsUnpairedSurrogatesOfTheBase) {
  const std::u16string base = u"C:\\Users\\a\xD800z";
  EXPECT_EQ(join_path(base, APP_IDENTIFIER), base + u"\\com.corvantix.desktop");
}

}  // namespace
}  // namespace fr
