#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "app_dir/app_dir.h"
#include "bin/factory_reset/process_api.h"
#include "console/console_api.h"
#include "console/stderr_writer.h"

namespace fr {
namespace {

TEST(WindowsKnownFolders, RoamingFolderIsAnExistingAbsoluteFolder) {
  const auto folder = locate_config_directory(windows_known_folders());
  ASSERT_TRUE(folder.has_value());
  ASSERT_GE(folder->size(), 3u);
  EXPECT_EQ((*folder)[1], u':');
  EXPECT_NE(folder->back(), u'\\');
  const DWORD attributes = GetFileAttributesW(reinterpret_cast<const wchar_t*>(folder->c_str()));
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(WindowsConsole, FileHandleGetsTheBytesUnchanged) {
  wchar_t dir[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
  const std::wstring path = std::wstring(dir) + L"fr_console_test.txt";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ConsoleApi& api = windows_console_api();
  EXPECT_FALSE(api.is_console(file));
  const std::string text = "App config dir: C:\\\xC3\x9C\n";
  const IoResult result =
      api.write_file(file, text.data(), static_cast<std::uint32_t>(text.size()));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.count, text.size());
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  char back[64] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(file, back, sizeof back, &read, nullptr));
  EXPECT_EQ(std::string(back, read), text);
  CloseHandle(file);
}

TEST(WindowsConsole, StrictConversionRefusesBrokenUtf8) {
  char16_t out[8];
  ConsoleApi& api = windows_console_api();
  EXPECT_EQ(api.utf8_to_wide("\xC3\xA9", out, 8), 1);
  EXPECT_EQ(out[0], u'\u00e9');
  EXPECT_EQ(api.utf8_to_wide("a\xC3", out, 8), 0);
}

TEST(WindowsProcess, ReadsTheEnvironmentAndTheCommandLine) {
  ProcessApi& process = windows_process_api();
  std::array<char16_t, 8> value{};
  SetEnvironmentVariableW(L"FR_TEST_VARIABLE", L"full");
  EXPECT_EQ(process.environment_variable("FR_TEST_VARIABLE", value), 4u);
  EXPECT_EQ(std::u16string_view(value.data(), 4), u"full");
  SetEnvironmentVariableW(L"FR_TEST_VARIABLE", L"");
  EXPECT_EQ(process.environment_variable("FR_TEST_VARIABLE", value), 0u);
  SetEnvironmentVariableW(L"FR_TEST_VARIABLE", L"fullfull");
  EXPECT_EQ(process.environment_variable("FR_TEST_VARIABLE", value), 8u);
  SetEnvironmentVariableW(L"FR_TEST_VARIABLE", nullptr);
  EXPECT_EQ(process.environment_variable("FR_TEST_VARIABLE", value), std::nullopt);
  EXPECT_FALSE(process.command_line().empty());
  EXPECT_EQ(process.current_thread_id(), GetCurrentThreadId());
  struct Lines final : BacktraceSink {
    std::vector<std::string> lines;
    void line(std::string_view text) override { lines.emplace_back(text); }
  } backtrace;
  process.stack_backtrace(false, backtrace);
  ASSERT_FALSE(backtrace.lines.empty());
  EXPECT_TRUE(backtrace.lines[0].starts_with("   0: unit_tests.exe+0x")) << backtrace.lines[0];
}

}  // namespace
}  // namespace fr
