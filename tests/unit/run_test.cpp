/*
 * Runs the whole command-line tool over fakes and checks what a user would see: the exact text on
 * standard error, the exit status and what was deleted. The fixture's run() sets the command line,
 * calls run_tool and turns the exception that stands for an ended process into its status. Several
 * tests call it more than once on the same fakes, so text is cleared between runs while the lists
 * of calls build up.
 */
#include "bin/factory_reset/run.h"

#include <gtest/gtest.h>

#include "fakes/fake_console_api.h"
#include "fakes/fake_credential_store.h"
#include "fakes/fake_known_folders.h"
#include "fakes/fake_os_file_api.h"
#include "fakes/fake_process_api.h"
#include "reset/reset.h"

namespace fr {
namespace {

const Path APP_DIR = u"C:\\Users\\Example\\AppData\\Roaming\\com.corvantix.desktop";
constexpr std::string_view FOLDER_LINE =
    "App config dir: C:\\Users\\Example\\AppData\\Roaming\\com.corvantix.desktop\n";

class RunTest : public ::testing::Test {
 protected:
  FakeConsoleApi console;
  FakeOsFileApi files;
  FakeProcessApi process;
  FakeKnownFolders folders;
  fakes::FakeCredentialStore store;
  fakes::ScopedCredentialStore scoped{store};
  Runtime runtime{console, files, process};

  RunTest() {
    // The local files exist from the start, so an empty remainder proves that they were removed.
    for (const auto name : LOCAL_FILE_NAMES) {
      files.add(join_path(APP_DIR, name));
    }
  }

  int run(std::u16string line) {
    process.line = std::move(line);
    try {
      // A normal end returns its status; a panic arrives as ProcessEnded, and both come back as a
      // plain number.
      return run_tool(runtime, folders);
    } catch (const ProcessEnded& ended) {
      return ended.status;
    }
  }
};

TEST_F(RunTest, FullResetWritesTheFolderAndCompletion) {
  EXPECT_EQ(run(u"factory_reset.exe"), 0);
  EXPECT_EQ(console.text, std::string(FOLDER_LINE) + "Factory reset completed.\n");
  EXPECT_TRUE(files.remaining().empty());
  // The store holds no credential, yet four deletions are attempted.
  EXPECT_EQ(store.deleted_calls.size(), 4u);
  // Each line goes out in a write of its own.
  EXPECT_EQ(console.file_writes.size(), 2u);
}

TEST_F(RunTest, DryRunShowsTheFolderAndTouchesNothing) {
  // The flag counts wherever it stands: after an unknown argument, after a bare --, in quotes or
  // twice. The last line has a program path with a space, which must not be split into arguments.
  for (const auto* line :
       {u"fr -n", u"fr a -- --dry-run", u"fr \"-n\" -n", u"\"C:\\my dir\\fr.exe\" x -n"}) {
    console.text.clear();
    EXPECT_EQ(run(line), 0);
    EXPECT_EQ(console.text,
              std::string(FOLDER_LINE) + "Dry run: no files or credentials removed.\n");
  }
  // The calls of the four runs add up, so one check covers them all.
  EXPECT_TRUE(files.calls.empty());
  EXPECT_TRUE(store.calls.empty());
}

TEST_F(RunTest, LookAlikesOfTheFlagRunAFullReset) {
  // The match is exact and case-sensitive: "-n " with its trailing space is no flag. Unknown
  // arguments, the help forms among them, are ignored and the reset goes ahead.
  EXPECT_EQ(run(u"fr -N --DRY-RUN /n -dn --dry-run=1 --dry_run \"-n \" --help -h /?"), 0);
  EXPECT_EQ(console.text, std::string(FOLDER_LINE) + "Factory reset completed.\n");
}

TEST_F(RunTest, UnpairedSurrogateStopsBeforeAnythingIsWritten) {
  // The escape ends at z, which is no hex digit, so the argument holds a lone high surrogate. Even
  // with -n the run fails, before the folder is looked up.
  EXPECT_EQ(run(u"fr -n a\xD800z"), FAILURE_EXIT_STATUS);
  EXPECT_TRUE(console.text.starts_with(
      "\nthread 'main' (4242) panicked at src\\bin\\factory_reset\\run.cpp:"))
      << console.text;
  EXPECT_NE(console.text.find(":\ncommand-line argument is not valid Unicode: \"a\\u{d800}z\"\n"),
            std::string::npos)
      << console.text;
  EXPECT_EQ(folders.lookups, 0);
  EXPECT_TRUE(files.calls.empty());
}

TEST(InvalidArgumentMessage, ShowsTheArgumentQuotedWithSurrogatesEscaped) {
  EXPECT_EQ(invalid_argument_message(u"-\xD800n \"x\""),
            R"(command-line argument is not valid Unicode: "-\u{d800}n \"x\"")");
}

TEST_F(RunTest, NoConfigDirectoryStopsAlsoInADryRun) {
  folders.result = 1;
  for (const auto* line : {u"fr", u"fr -n"}) {
    console.text.clear();
    EXPECT_EQ(run(line), FAILURE_EXIT_STATUS);
    EXPECT_TRUE(console.text.starts_with("\nthread 'main'")) << console.text;
    EXPECT_NE(console.text.find(":\ncould not resolve config directory (set HOME / APPDATA / "
                                "XDG_CONFIG_HOME)\n"),
              std::string::npos);
  }
  EXPECT_TRUE(files.calls.empty());
}

TEST_F(RunTest, ResetFailureIsQuotedAfterTheFolderLine) {
  // This replaces the seeded write-ahead file with one that is held.
  files.add(APP_DIR + u"\\corvantix.db-wal", FakeFile::held());
  // The final line break is dropped, while the inner one is kept and shown escaped; double quotes
  // are escaped and the apostrophe is not.
  files.message = u"The process cannot \"access\" the file\r\nit's in use.\r\n";
  EXPECT_EQ(run(u"fr"), FAILURE_EXIT_STATUS);
  EXPECT_TRUE(
      console.text.starts_with(std::string(FOLDER_LINE) + "\nthread 'main' (4242) panicked at "))
      << console.text;
  EXPECT_NE(console.text.find(":\nfactory reset failed: \"The process cannot \\\"access\\\" the "
                              "file\\r\\nit's in use. (os error 32)\"\n"),
            std::string::npos)
      << console.text;
  EXPECT_EQ(console.text.find("completed"), std::string::npos);
  EXPECT_TRUE(store.calls.empty());
}

TEST_F(RunTest, WithoutStandardErrorTheRunIsSilentWithTheSameStatus) {
  console.has_handle = false;
  EXPECT_EQ(run(u"fr"), 0);
  EXPECT_TRUE(files.remaining().empty());
  // The files are already gone after the first run, so the failure has to come from the folder
  // lookup.
  folders.result = 1;
  EXPECT_EQ(run(u"fr"), FAILURE_EXIT_STATUS);
  EXPECT_TRUE(console.text.empty());
}

TEST_F(RunTest, UnwritableStandardErrorStopsBeforeAnythingIsRemoved) {
  // The first write, that of the folder line, fails with code 112. It precedes the deletions, so
  // the files must all survive.
  console.scripted = {{false, 0, 112}};
  EXPECT_EQ(run(u"fr"), FAILURE_EXIT_STATUS);
  EXPECT_EQ(files.remaining().size(), LOCAL_FILE_NAMES.size());
  EXPECT_TRUE(store.calls.empty());
}

}  // namespace
}  // namespace fr
