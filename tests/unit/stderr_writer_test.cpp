/*
 * Checks how text reaches standard error through a fake console API that records each write. Files
 * and UTF-8 consoles get the bytes as they are; other consoles get UTF-16, converted in bounded
 * pieces. Scripted results then make writes fall short or fail, to pin down how the writer
 * continues and what error it returns.
 */
#include "console/stderr_writer.h"

#include <gtest/gtest.h>

#include "fakes/fake_console_api.h"
#include "win32/win32_facts.h"

namespace fr {
namespace {

TEST(StderrWriter, WithoutHandleDropsTheTextAsWritten) {
  FakeConsoleApi api;
  api.has_handle = false;
  // An empty result means success, so a missing handle is not reported as an error.
  EXPECT_EQ(write_stderr(api, "hello\n"), std::nullopt);
  EXPECT_TRUE(api.file_writes.empty());
  EXPECT_TRUE(api.console_writes.empty());
}

TEST(StderrWriter, FileAndUtf8ConsoleGetTheBytesUnchanged) {
  for (const bool console : {false, true}) {
    FakeConsoleApi api;
    api.console = console;
    api.code_page = WIN32_CP_UTF8;
    EXPECT_EQ(write_stderr(api, "App config dir: C:\\\xC3\x9C\n"), std::nullopt);
    EXPECT_EQ(api.file_writes, std::vector<std::string>{"App config dir: C:\\\xC3\x9C\n"});
    EXPECT_TRUE(api.console_writes.empty());
  }
}

TEST(StderrWriter, LegacyConsoleGetsUtf16) {
  FakeConsoleApi api;
  api.console = true;
  api.code_page = 437;
  EXPECT_EQ(write_stderr(api, "C:\\\xC3\x9C\xF0\x9F\x98\x80\n"), std::nullopt);
  EXPECT_TRUE(api.file_writes.empty());
  EXPECT_EQ(api.console_writes, std::vector<std::u16string>{u"C:\\\u00DC\xD83D\xDE00\n"});
}

TEST(StderrWriter, LegacyConsolePiecesEndOnCharacterBoundaries) {
  // 4095 ASCII bytes and a two-byte character straddle the 4096-byte limit.
  std::string text(4095, 'a');
  // The first piece must back off to 4095 bytes, as 4095 + 2 is one over the limit. The remaining
  // 5002 bytes need two more pieces, hence at least three conversions.
  text += "\xC3\xA9";
  text += std::string(5000, 'b');
  FakeConsoleApi api;
  api.console = true;
  EXPECT_EQ(write_stderr(api, text), std::nullopt);
  ASSERT_GE(api.conversion_sizes.size(), 3u);
  EXPECT_EQ(api.conversion_sizes[0], 4095u);
  for (const auto size : api.conversion_sizes) {
    EXPECT_LE(size, CONSOLE_CHUNK_BYTES);
  }
  EXPECT_EQ(api.text, text);
}

TEST(StderrWriter, PartialWritesAreContinued) {
  FakeConsoleApi file;
  // Each entry is success, count taken, error code. Taking 3 and then 1 of "abcdefg" leaves "defg"
  // and then "efg"; once the script is used up, the rest goes through whole.
  file.scripted = {{true, 3, 0}, {true, 1, 0}};
  EXPECT_EQ(write_stderr(file, "abcdefg"), std::nullopt);
  EXPECT_EQ(file.file_writes, (std::vector<std::string>{"abcdefg", "defg", "efg"}));
  EXPECT_EQ(file.text, "abcdefg");

  FakeConsoleApi console;
  console.console = true;
  console.scripted = {{true, 2, 0}};
  EXPECT_EQ(write_stderr(console, "xyz\n"), std::nullopt);
  EXPECT_EQ(console.console_writes, (std::vector<std::u16string>{u"xyz\n", u"z\n"}));
}

TEST(StderrWriter, FailuresCarryTheCodeOrNone) {
  for (const bool console : {false, true}) {
    FakeConsoleApi failing;
    failing.console = console;
    failing.scripted = {{true, 1, 0}, {false, 0, 232}};
    EXPECT_EQ(write_stderr(failing, "abc"), WriteError{232u});

    FakeConsoleApi zero;
    zero.console = console;
    // A write that succeeds but takes nothing must end as an error without a code, or the writer
    // would retry the same text forever.
    zero.scripted = {{true, 0, 0}};
    EXPECT_EQ(write_stderr(zero, "abc"), WriteError{std::nullopt});
  }
}

}  // namespace
}  // namespace fr
