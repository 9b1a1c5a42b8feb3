// The real process-level calls of the program entry.
#include <windows.h>

#include <gtest/gtest.h>

#include "bin/factory_reset/process_api.h"

namespace fr {
namespace {

TEST(WindowsProcess, ReadsTheEnvironmentAndTheCommandLine) {
  ProcessApi& process = windows_process_api();
  SetEnvironmentVariableW(L"FR_TEST_VARIABLE", L"full");
  EXPECT_EQ(process.environment_variable("FR_TEST_VARIABLE"), "full");
  SetEnvironmentVariableW(L"FR_TEST_VARIABLE", nullptr);
  EXPECT_EQ(process.environment_variable("FR_TEST_VARIABLE"), std::nullopt);
  EXPECT_FALSE(process.command_line().empty());
  EXPECT_EQ(process.current_thread_id(), GetCurrentThreadId());
  EXPECT_FALSE(process.stack_backtrace(false).empty());
}

}  // namespace
}  // namespace fr
