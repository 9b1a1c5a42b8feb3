#include "app_dir/app_dir.h"

#include <gtest/gtest.h>

#include "fakes/fake_known_folders.h"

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

TEST(PathDisplayText, ReplacesOnlyUnpairedSurrogates) {
  EXPECT_EQ(path_display_text(u"C:\\\xD800x\xDC00y"), "C:\\\xEF\xBF\xBDx\xEF\xBF\xBDy");
  // Two lone highs in a row are two replacements.
  EXPECT_EQ(path_display_text(u"\xD800\xD800"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // A pair is the character it encodes (U+1F600), and other text is untouched.
  EXPECT_EQ(path_display_text(u"\xD83D\xDE00 \"x\"\\\u00e9"), "\xF0\x9F\x98\x80 \"x\"\\\xC3\xA9");
  EXPECT_EQ(path_display_text(u"\xD83D"), "\xEF\xBF\xBD");
}

TEST(LocateConfigDirectory, CopiesTheFolderAndFreesTheBuffer) {
  FakeKnownFolders folders;
  folders.folder = u"C:\\Us\xD800rs";
  EXPECT_EQ(locate_config_directory(folders), Path(u"C:\\Us\xD800rs"));
  EXPECT_EQ(folders.leaked(), 0u);
  ASSERT_EQ(folders.freed.size(), 1u);
}

TEST(LocateConfigDirectory, AnyResultButSOkYieldsNothingAndStillFrees) {
  for (const long result : {1L /* S_FALSE */, static_cast<long>(0x80070002L), -1L}) {
    FakeKnownFolders folders;
    folders.result = result;
    EXPECT_EQ(locate_config_directory(folders), std::nullopt) << result;
    EXPECT_EQ(folders.leaked(), 0u);
    EXPECT_EQ(folders.freed.size(), 1u);
  }
  // A failure that hands out nothing frees the null pointer, which is harmless.
  FakeKnownFolders folders;
  folders.result = static_cast<long>(0x80004005L);
  folders.hand_out_buffer = false;
  EXPECT_EQ(locate_config_directory(folders), std::nullopt);
  EXPECT_EQ(folders.freed, std::vector<void*>{nullptr});
}

TEST(ResolveAppDir, JoinsTheIdentifierOnce) {
  FakeKnownFolders folders;
  EXPECT_EQ(resolve_app_dir(folders),
            Path(u"C:\\Users\\Example\\AppData\\Roaming\\com.corvantix.desktop"));
  EXPECT_EQ(folders.lookups, 1);
  folders.folder = u"E:\\";
  EXPECT_EQ(resolve_app_dir(folders), Path(u"E:\\com.corvantix.desktop"));
  folders.result = 1;
  EXPECT_EQ(resolve_app_dir(folders), std::nullopt);
}

}  // namespace
}  // namespace fr
