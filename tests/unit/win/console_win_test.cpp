// The real standard-error calls, on a scratch file.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "console/console_win.h"

namespace fr {
namespace {

TEST(WindowsConsole, FileHandleGetsTheBytesUnchanged) {
  wchar_t dir[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
  const std::wstring path = std::wstring(dir) + L"fr_console_test.txt";
  // The file is deleted when its handle closes, so a failed assertion that returns early leaves it
  // behind only until the process ends.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ConsoleApi& api = windows_console;
  EXPECT_FALSE(api.is_console(file));
  const std::string text = "App config dir: C:\\\xC3\x9C\n";
  const IoResult result =
      api.write_file(file, text.data(), static_cast<std::uint32_t>(text.size()));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.count, text.size());
  // Writing moved the file position to the end; without going back to the start, ReadFile would
  // return no bytes.
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  char back[64] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(file, back, sizeof back, &read, nullptr));
  EXPECT_EQ(std::string(back, read), text);
  CloseHandle(file);
}

TEST(WindowsConsole, StrictConversionRefusesBrokenUtf8) {
  char16_t out[8];
  ConsoleApi& api = windows_console;
  // The result counts UTF-16 units, so two bytes give 1. Zero means failure: the cut-off character
  // makes the whole text fail, including the valid "a" before it.
  EXPECT_EQ(api.utf8_to_wide("\xC3\xA9", out, 8), 1);
  EXPECT_EQ(out[0], u'\u00e9');
  EXPECT_EQ(api.utf8_to_wide("a\xC3", out, 8), 0);
}

}  // namespace
}  // namespace fr
