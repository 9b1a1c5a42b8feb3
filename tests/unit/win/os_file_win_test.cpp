// The real file deletion and message table, in a scratch folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os_file/os_file.h"
#include "reset/reset.h"

namespace fr {
namespace {

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

bool exists(const std::u16string& path) {
  return GetFileAttributesW(wide(u"\\\\?\\" + path)) != INVALID_FILE_ATTRIBUTES;
}

void make_file(const std::u16string& path) {
  HANDLE h = CreateFileW(wide(u"\\\\?\\" + path), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
}

void make_folder(const std::u16string& path) {
  ASSERT_TRUE(CreateDirectoryW(wide(u"\\\\?\\" + path), nullptr)) << GetLastError();
}

// Deletes a tree made by a test, long names included.
void remove_tree(const std::u16string& path) {
  const std::u16string verbatim = u"\\\\?\\" + path;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(wide(verbatim + u"\\*"), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::u16string name(reinterpret_cast<const char16_t*>(entry.cFileName));
      if (name == u"." || name == u"..") {
        continue;
      }
      const std::u16string child = path + u"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(child);
      } else {
        SetFileAttributesW(wide(u"\\\\?\\" + child), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(wide(u"\\\\?\\" + child));
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  RemoveDirectoryW(wide(verbatim));
}

class OsFileWin : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(n, 0u);
    const std::wstring name =
        std::wstring(temp, n) + L"fr-os-file-" + std::to_wstring(GetCurrentProcessId());
    dir.assign(name.begin(), name.end());
    remove_tree(dir);
    make_folder(dir);
  }
  void TearDown() override { remove_tree(dir); }

  OsFileApi& api = windows_os_file_api();
  std::u16string dir;
};

TEST_F(OsFileWin, DeletesAnExistingFile) {
  const auto file = dir + u"\\corvantix.db";
  make_file(file);
  EXPECT_EQ(delete_file(api, file), std::nullopt);
  EXPECT_FALSE(exists(file));
}

TEST_F(OsFileWin, MissingFileAndMissingFolderGiveNotFoundCodes) {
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

TEST_F(OsFileWin, RemoveLocalDataRemovesWhatIsThereAndSkipsWhatIsNot) {
  make_file(dir + u"\\corvantix.db-shm");
  make_file(dir + u"\\premium_session_v1.json");
  make_file(dir + u"\\other.txt");

  EXPECT_EQ(remove_local_data(api, dir), std::nullopt);

  EXPECT_FALSE(exists(dir + u"\\corvantix.db-shm"));
  EXPECT_FALSE(exists(dir + u"\\premium_session_v1.json"));
  EXPECT_TRUE(exists(dir + u"\\other.txt"));
  EXPECT_EQ(remove_local_data(api, dir + u"\\absent-app-dir"), std::nullopt);
}

TEST(OsFileWinMessages, SystemMessageHasTextWithoutTrailingWhiteSpace) {
  const auto message = system_message(windows_os_file_api(), 2);
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(message.find("OS Error"), std::string::npos) << message;
  const char last = message.back();
  EXPECT_TRUE(last != ' ' && last != '\r' && last != '\n' && last != '\t') << message;
  EXPECT_EQ(os_error_text(windows_os_file_api(), 2), message + " (os error 2)");
}

}  // namespace
}  // namespace fr
