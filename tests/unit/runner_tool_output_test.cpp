/*
 * Checks how the runner turns one tool run into an outcome, a console text and a report. The first
 * tests feed text to the reader alone, which picks out the folder, the message and the closing
 * lines. The outcome tests give a Runner a scripted tool result and per-file error codes before
 * run(), then compare its exit status, output and report keys. The others cover which local file a
 * reset stopped at, and when a folder out of reach earns a warning.
 */
#include <gtest/gtest.h>

#include "runner_fixture.h"

namespace fr::runner {
namespace {

using namespace std::string_literals;

TEST(RunnerReading, UndoesExactlyTheToolsQuoting) {
  // The third text holds a literal backslash followed by u{41}, which must come back as those six
  // characters and not as A. The last needs the s suffix: built from a plain literal, the string
  // would end at the embedded NUL.
  const std::string texts[] = {
      "",
      "Sharing violation. (os error 32)",
      "«Größe» \"C:\\Daten\\u{41}\"\tnext\nline\r\\0",
      "e\u0301 \u00a0\u200b\xCD\xB8\U000E0001 \U0001F600",
      "a\0b"s,
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(unescape_quoted(quote_escaped(text)), text);
  }
  // A lone surrogate cannot be UTF-8: it shows as U+FFFD.
  EXPECT_EQ(unescape_quoted(quote_escaped(std::u16string_view(u"a\xD800z"))), "a\uFFFDz");
  // Not escapes: left as they stand.
  EXPECT_EQ(unescape_quoted(R"("\q \u{} \u{110000} \u{12345678} \")"),
            R"(\q \u{} \u{110000} \u{12345678} \)");
}

TEST(RunnerReading, MatchesTheToolsOwnLines) {
  const ToolReading completed =
      read_tool_output(folder_line() + std::string(COMPLETION_LINE) + "\n");
  EXPECT_EQ(completed.folder, std::string(FOLDER));
  EXPECT_TRUE(completed.completion_line);
  EXPECT_FALSE(completed.message);
  // The message has to be found between the panic header and the note line, neither of which may
  // end up in it.
  const ToolReading no_folder =
      read_tool_output("\nthread 'main' (1) panicked at x:1:1:\n" +
                       std::string(NO_CONFIG_DIRECTORY_MESSAGE) + "\nnote: …\n");
  EXPECT_EQ(no_folder.message, std::string(NO_CONFIG_DIRECTORY_MESSAGE));
  // The texts must stand alone on a line.
  const ToolReading inside =
      read_tool_output("x" + std::string(COMPLETION_LINE) + "\n " + std::string(DRY_RUN_NOTICE));
  // One stray character in front, be it a letter or a space, is enough to keep either flag from
  // being set.
  EXPECT_FALSE(inside.completion_line || inside.dry_run_line);
}

TEST(RunnerOutcome, ComesFromTheStatusAndTheLineTogetherWithAMessageForEach) {
  const std::string completed = folder_line() + std::string(COMPLETION_LINE) + "\n";
  const std::string dry_run = folder_line() + std::string(DRY_RUN_NOTICE) + "\n";
  // The fake answers a file check with an error code, so zero means the file was found.
  constexpr std::uint32_t PRESENT = 0;
  struct Case {
    std::u16string_view options;
    // In order: the error code from starting the tool, whether it ran out of time, its exit
    // status, and its standard error.
    ToolRun tool;
    // A path missing from this map counts as gone. With no file left, a failed reset is said to
    // have stopped at a credential.
    std::map<std::u16string, std::uint32_t> files;
    Outcome outcome;
    // Where this ends in "failed:" the tool gave no message of its own, and the loop below appends
    // its whole standard error.
    std::string lines;
    std::string message;
    std::string error_code;  // empty: no such key
  };
  const std::string folder = "folder: " + std::string(FOLDER) + "\n";
  const std::string tool = "C:\\Program Files\\Corvantix\\factory_reset.exe";
  // Neither the status nor the line is enough alone: status 0 with the completion line completes a
  // --reset but fails a -n, and status 101 fails even with that line. Without a folder line there
  // is no "stopped at" line either, as in the case with empty standard error. The error code is
  // the number in the message's "(os error N)" ending, sign included, so -2147023728 stays
  // negative.
  const Case cases[] = {
      {u"--reset",
       {0, false, 0, completed},
       {},
       Outcome::completed,
       "exit status: 0\n" + folder + "reset completed\n",
       "the reset completed",
       ""},
      {u"-n",
       {0, false, 0, dry_run},
       {},
       Outcome::dry_run,
       "exit status: 0\n" + folder + "dry run\n",
       "dry run: nothing was removed",
       ""},
      // The other run's line does not count.
      {u"-n",
       {0, false, 0, completed},
       {},
       Outcome::failed,
       "exit status: 0\n" + folder + "failed:\n",
       "the tool ended with exit status 0 without its dry-run line",
       ""},
      {u"--reset",
       {0, false, 101, completed},
       {},
       Outcome::failed,
       "exit status: 101\n" + folder + "stopped at: a credential\nfailed:\n",
       "the tool ended with exit status 101 without its completion line",
       ""},
      {u"--reset",
       {0, false, 0, ""},
       {},
       Outcome::failed,
       "exit status: 0\nfailed:\n",
       "the tool ended with exit status 0 without its completion line",
       ""},
      {u"--reset",
       {0, false, 101, failure("Sharing violation. (os error 32)")},
       {{long_path("corvantix.db"), PRESENT}},
       Outcome::failed,
       "exit status: 101\n" + folder +
           "stopped at: corvantix.db\nclose the app first: Sharing violation. (os error 32)\n",
       "Sharing violation. (os error 32)",
       "32"},
      // A file that cannot be checked may still be there; so may one out of reach.
      {u"--reset",
       {0, false, 101, failure("Access is denied. (os error 5)")},
       {{long_path("corvantix.db-shm"), 5}, {long_path("premium_session_v1.json"), PRESENT}},
       Outcome::failed,
       "exit status: 101\n" + folder +
           "stopped at: corvantix.db-shm\nreset failed: Access is denied. (os error 5)\n",
       "Access is denied. (os error 5)",
       "5"},
      {u"--reset",
       {0, false, 101, failure("Element not found. (os error -2147023728)")},
       {{long_path("corvantix.db-wal"), 53}},
       Outcome::failed,
       "exit status: 101\n" + folder +
           "stopped at: corvantix.db-wal\nreset failed: Element not found. (os error "
           "-2147023728)\n",
       "Element not found. (os error -2147023728)",
       "-2147023728"},
      {u"--reset",
       {0, false, 101, failure("no code here")},
       {},
       Outcome::failed,
       "exit status: 101\n" + folder + "stopped at: a credential\nreset failed: no code here\n",
       "no code here",
       ""},
      {u"--reset --time-limit 7",
       {0, true, 0, folder_line()},
       {{long_path("premium_session_v1.json"), PRESENT}},
       Outcome::timed_out,
       "timed out: the tool was ended after 7 s\n" + folder +
           "stopped at: premium_session_v1.json\n",
       "the tool did not end within 7 s and was ended",
       ""},
      {u"--reset",
       {2, false, 0, ""},
       {},
       Outcome::not_started,
       "not started: cannot start " + tool + ": " + os_text(2) + "\n",
       "cannot start " + tool + ": " + os_text(2),
       "2"},
  };
  for (const Case& c : cases) {
    // Each case also asks for a report, so that the console text and the report keys are checked
    // from the same run.
    Runner runner(std::u16string(c.options) + u" --report " + quoted(REPORT));
    runner.api.tool = c.tool;
    runner.api.files = c.files;
    runner.run();
    EXPECT_EQ(runner.status, exit_status(c.outcome)) << runner.api.output;
    std::string expected = c.lines;
    if (expected.ends_with("failed:\n")) {
      expected += c.tool.standard_error;
    }
    EXPECT_EQ(runner.api.output, expected);
    // Not const, because looking up a key with [] may insert it. A missing key then reads as an
    // empty string, which is what an empty error_code expects.
    auto keys = report_keys(runner.report());
    EXPECT_EQ(keys["outcome"], outcome_word(c.outcome));
    EXPECT_EQ(keys["message"], c.message);
    EXPECT_EQ(keys["error code"], c.error_code);
    EXPECT_EQ(keys.count("warning"), 0U) << "only after a completed reset";
  }
}

TEST(RunnerStoppedAt, FollowsTheToolsOrderOfTheLocalFiles) {
  for (std::size_t first = 0; first < LOCAL_FILE_NAMES.size(); ++first) {
    FakeRunnerApi api;
    // Files before first are absent and the rest are present, so the answer must be the earliest
    // one left. Starting at index 1, for example, the name at 1 is expected although later files
    // exist too.
    for (std::size_t i = first; i < LOCAL_FILE_NAMES.size(); ++i) {
      api.files[long_path(utf16_to_utf8_lossy(LOCAL_FILE_NAMES[i]))] = 0;
    }
    EXPECT_EQ(stopped_at(api, FOLDER), utf16_to_utf8_lossy(LOCAL_FILE_NAMES[first]));
  }
  FakeRunnerApi none;
  // Code 3 counts as gone, unlike 5 or 53 in the cases above, so the search runs past this file
  // and ends at the credentials.
  none.files[long_path("corvantix.db")] = 3;
  EXPECT_EQ(stopped_at(none, FOLDER), "a credential");
}

TEST(RunnerCompleted, AFolderOutOfReachIsAWarningNotAFailure) {
  // The tool counts these as already gone; Windows answers them for a missing drive
  // and a server or share that cannot be found.
  struct Case {
    std::map<std::u16string, std::uint32_t> files;
    std::optional<std::uint32_t> warned;
  };
  // Absent files and code 3 give no warning, while 15, 53 and 67 do. The 67 sits on another file
  // than the rest, so checking corvantix.db alone would not be enough.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{long_path("corvantix.db"), 3}}, std::nullopt},
      {{{long_path("corvantix.db"), 15}}, 15},
      {{{long_path("corvantix.db"), 53}}, 53},
      {{{long_path("premium_session_v1.json"), 67}}, 67},
  };
  for (const Case& c : cases) {
    Runner runner(u"--reset --report " + quoted(REPORT));
    runner.api.files = c.files;
    runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
    // The exit status stays 0 with or without a warning.
    EXPECT_EQ(runner.run(), 0);
    auto keys = report_keys(runner.report());
    EXPECT_EQ(keys["outcome"], "completed");
    if (c.warned) {
      const std::string warning = "the folder could not be reached (" + os_text(*c.warned) +
                                  "): its files may still be there";
      EXPECT_EQ(keys["warning"], warning);
      // The warning comes after the completion line and is the last thing written.
      EXPECT_TRUE(runner.api.output.ends_with("reset completed\nwarning: " + warning + "\n"));
    } else {
      // Asks with contains, since [] could not tell a missing key from an empty warning.
      EXPECT_FALSE(keys.contains("warning"));
    }
  }
}

}  // namespace
}  // namespace fr::runner
