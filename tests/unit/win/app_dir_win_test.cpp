// The real roaming-folder lookup.
#include <windows.h>

#include <gtest/gtest.h>

#include "app_dir/app_dir.h"

namespace fr {
namespace {

TEST(WindowsKnownFolders, RoamingFolderIsAnExistingAbsoluteFolder) {
  const auto folder = locate_config_directory(windows_known_folders);
  ASSERT_TRUE(folder.has_value());
  // A drive letter, a colon and a backslash are the least an absolute path needs, and the next
  // check indexes into it.
  ASSERT_GE(folder->size(), 3u);
  EXPECT_EQ((*folder)[1], u':');
  EXPECT_NE(folder->back(), u'\\');
  // The cast works because wchar_t is 16 bits wide on Windows.
  const DWORD attributes = GetFileAttributesW(reinterpret_cast<const wchar_t*>(folder->c_str()));
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace
}  // namespace fr
