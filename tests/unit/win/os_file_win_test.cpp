// The real file deletion and message table, in a scratch folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "os_file/os_file.h"
#include "os_file/os_file_win.h"
#include "unit/win/scratch_folder.h"

namespace fr {
namespace {

using OsFileWin = ScratchFolderTest;

TEST_F(OsFileWin, DeletesAnExistingFile) {
  const auto file = dir + u"\\corvantix.db";
  make_file(file);
  EXPECT_EQ(delete_file(api, file), std::nullopt);
  EXPECT_FALSE(exists(file));
}

TEST_F(OsFileWin, MissingFileAndMissingFolderGiveNotFoundCodes) {
  // Two Win32 codes tell the cases apart: 2 (ERROR_FILE_NOT_FOUND) when the folder exists but the
  // file does not, 3 (ERROR_PATH_NOT_FOUND) when a folder on the way is missing.
  EXPECT_EQ(delete_file(api, dir + u"\\missing.db"), DeleteFailure{2});
  EXPECT_EQ(delete_file(api, dir + u"\\no-such-folder\\missing.db"), DeleteFailure{3});
}

TEST_F(OsFileWin, ReadOnlyFileIsRemovedOrReportsTheFirstAccessDenied) {
  const auto file = dir + u"\\corvantix.db";
  make_file(file);
  ASSERT_TRUE(SetFileAttributesW(wide(file), FILE_ATTRIBUTE_READONLY));

  const auto outcome = delete_file(api, file);

  // Windows removes it through the retry; where the extended disposition is
  // refused the retry's own error must not show.
  if (outcome) {
    // Code 5 is ERROR_ACCESS_DENIED. When the deletion is refused the file must still be there, so
    // a reported failure never goes with a removed file.
    EXPECT_EQ(*outcome, DeleteFailure{5});
    EXPECT_TRUE(exists(file));
  } else {
    EXPECT_FALSE(exists(file));
  }
}

TEST_F(OsFileWin, FolderInPlaceOfAFileIsRefusedWithAccessDenied) {
  const auto folder = dir + u"\\premium_session_v1.json";
  make_folder(folder);
  EXPECT_EQ(delete_file(api, folder), DeleteFailure{5});
  EXPECT_TRUE(exists(folder));
}

TEST_F(OsFileWin, PathBeyondMaxPathIsDeletedThroughTheLongForm) {
  std::u16string path = dir;
  // Three folder names of 100 characters, each with its separator, add 303 characters, so the file
  // path passes 260 however short dir is. Each name stays under the 255 allowed for a single
  // component. CreateDirectoryW makes only the last component, so every level is created in turn.
  for (int i = 0; i < 3; ++i) {
    path += u"\\" + std::u16string(100, static_cast<char16_t>(u'a' + i));
    make_folder(path);
  }
  const auto file = path + u"\\corvantix.db";
  make_file(file);
  ASSERT_GT(file.size(), 260u);

  EXPECT_EQ(delete_file(api, file), std::nullopt);
  EXPECT_FALSE(exists(file));
}

TEST(OsFileWinMessages, SystemMessageHasTextWithoutTrailingWhiteSpace) {
  const auto message = system_message(windows_os_file, 2);
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(message.find("OS Error"), std::string::npos) << message;
  const char last = message.back();
  EXPECT_TRUE(last != ' ' && last != '\r' && last != '\n' && last != '\t') << message;
  // The full text is the bare message plus the code in brackets, which is why trailing line breaks
  // in the message would show up in the middle of it.
  EXPECT_EQ(os_error_text(windows_os_file, 2), message + " (os error 2)");
}

}  // namespace
}  // namespace fr
