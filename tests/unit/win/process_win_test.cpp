// The real process-level calls of the program entry.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "failure_report/process_win.h"

namespace fr {
namespace {

TEST(WindowsProcess, ReadsTheEnvironmentAndTheCommandLine) {
  ProcessApi& process = windows_process;
  // Eight units is the exact length of the longest value below, so the buffer's limit is tested as
  // well.
  std::array<char16_t, 8> value{};
  SetEnvironmentVariableW(L"FR_TEST_VARIABLE", L"full");
  EXPECT_EQ(process.environment_variable("FR_TEST_VARIABLE", value), 4u);
  EXPECT_EQ(std::u16string_view(value.data(), 4), u"full");
  // A variable that is set but empty gives 0, while one that has been removed, as a null value
  // does further down, gives nullopt. Callers can tell the two apart.
  SetEnvironmentVariableW(L"FR_TEST_VARIABLE", L"");
  EXPECT_EQ(process.environment_variable("FR_TEST_VARIABLE", value), 0u);
  SetEnvironmentVariableW(L"FR_TEST_VARIABLE", L"fullfull");
  // All eight units hold text, leaving no room for a terminator: the returned length alone marks
  // where the value ends.
  EXPECT_EQ(process.environment_variable("FR_TEST_VARIABLE", value), 8u);
  SetEnvironmentVariableW(L"FR_TEST_VARIABLE", nullptr);
  EXPECT_EQ(process.environment_variable("FR_TEST_VARIABLE", value), std::nullopt);
  EXPECT_FALSE(process.command_line().empty());
  EXPECT_EQ(process.current_thread_id(), GetCurrentThreadId());
  struct Lines final : BacktraceSink {
    std::vector<std::string> lines;
    // The view is copied into an owned string, so the lines can still be read after
    // stack_backtrace has returned.
    void line(std::string_view text) override { lines.emplace_back(text); }
  } backtrace;
  process.stack_backtrace(false, backtrace);
  ASSERT_FALSE(backtrace.lines.empty());
  EXPECT_TRUE(backtrace.lines[0].starts_with("   0: unit_tests.exe+0x")) << backtrace.lines[0];
}

}  // namespace
}  // namespace fr
