#include "app_dir/app_dir.h"

#include <gtest/gtest.h>

#include "fakes/fake_known_folders.h"

namespace fr {
namespace {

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
