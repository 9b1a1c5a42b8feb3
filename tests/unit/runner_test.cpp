#include "bin/start_factory_reset/runner.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bin/factory_reset/tool_lines.h"
#include "failure_report/quote_escaped.h"
#include "fakes/fake_os_file_api.h"
#include "fakes/fake_runner_api.h"
#include "reset/reset.h"
#include "unicode/utf.h"

namespace fr::runner {
namespace {

using namespace std::string_literals;

constexpr std::u16string_view APP = u"C:\\Program Files\\Corvantix\\corvantix.exe";
constexpr std::u16string_view REPORT = u"C:\\Users\\Zoë\\reset report.txt";
constexpr std::string_view FOLDER = "C:\\Users\\Zoë\\AppData\\Roaming\\com.corvantix.desktop";
const std::string IN_USE = "The operation completed. (os error 32)";

std::string folder_line() { return std::string(FOLDER_LINE_PREFIX) + std::string(FOLDER) + "\n"; }

std::string failure(std::string_view message) {
  return folder_line() + "\nthread 'main' (7) panicked at src\\bin\\factory_reset\\run.cpp:1:1:\n" +
         std::string(RESET_FAILED_PREFIX) + quote_escaped(message) + "\n";
}

std::u16string long_path(std::string_view name) {
  return u"\\\\?\\" + utf8_to_utf16(FOLDER) + u"\\" + utf8_to_utf16(name);
}

struct Runner {
  FakeRunnerApi api;
  FakeOsFileApi messages;
  int status = -1;

  explicit Runner(std::u16string_view arguments) {
    api.line = u"\"start_factory_reset.exe\" " + std::u16string(arguments);
  }
  int run() { return status = runner::run(api, messages); }
  std::string report() { return api.written[u"\\\\?\\" + std::u16string(REPORT)]; }
};

TEST(RunnerOptions, ParsesWhatAnAppPasses) {
  struct Case {
    std::vector<std::u16string> arguments;
    bool dry_run;
    std::uint32_t time_limit_s;
    std::optional<std::uint32_t> pid;
    std::optional<ProcessHandle> handle;
    std::u16string restart, report, tool;
  };
  const Case cases[] = {
      {{}, false, 30, {}, {}, u"", u"", u""},
      {{u"-n", u"--time-limit", u"5"}, true, 5, {}, {}, u"", u"", u""},
      {{u"--dry-run", u"D:\\tools\\factory_reset.exe"},
       true,
       30,
       {},
       {},
       u"",
       u"",
       u"D:\\tools\\factory_reset.exe"},
      {{u"--time-limit", u"99999999999"}, false, LONGEST_TIME_LIMIT_S, {}, {}, u"", u"", u""},
      {{u"--after-pid", u"4294967295", u"--restart", std::u16string(APP), u"--report",
        std::u16string(REPORT)},
       false,
       30,
       4294967295U,
       {},
       std::u16string(APP),
       std::u16string(REPORT),
       u""},
      {{u"--after-handle", u"668", u"--restart", u"\\\\server\\share\\app.exe"},
       false,
       30,
       {},
       668,
       u"\\\\server\\share\\app.exe",
       u"",
       u""},
      {{u"--restart", u"\\\\?\\C:\\app.exe"}, false, 30, {}, {}, u"\\\\?\\C:\\app.exe", u"", u""},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_options(c.arguments);
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << utf16_to_utf8_lossy(c.arguments[0]);
    const Options& o = std::get<Options>(parsed);
    EXPECT_EQ(o.dry_run, c.dry_run);
    EXPECT_EQ(o.time_limit_s, c.time_limit_s);
    EXPECT_EQ(o.after_pid, c.pid);
    EXPECT_EQ(o.after_handle, c.handle);
    EXPECT_EQ(o.restart, c.restart);
    EXPECT_EQ(o.report, c.report);
    EXPECT_EQ(o.tool, c.tool);
  }
}

TEST(RunnerOptions, RefusesWhatCouldTurnIntoAnotherRun) {
  const std::vector<std::vector<std::u16string>> refused = {
      // An app that builds the line with an empty path must not get a reset.
      {u"--restart", u"-n"},
      {u"--restart"},
      {u"--restart", u""},
      {u"--restart", u"relative\\app.exe"},
      {u"--restart", u"\\app.exe"},
      {u"--restart", u"C:app.exe"},
      {u"--restart", u"\\\\.\\C:\\app.exe"},
      {u"--report", u"report.txt"},
      {u"--report", u"--restart"},
      {u"--restart", std::u16string(APP), u"--restart", std::u16string(APP)},
      {u"--after-pid", u"0"},
      {u"--after-pid", u"4294967296"},
      {u"--after-pid", u"+5"},
      {u"--after-pid", u"1", u"--after-handle", u"2"},
      {u"--time-limit", u"0"},
      {u"--time-limit", u"-1"},
      {u"--time-limit"},
      {u"--help"},
      {u"/?"},
      {u"C:\\one.exe", u"C:\\two.exe"},
  };
  for (const auto& arguments : refused) {
    Runner runner(u"");
    std::u16string line;
    for (const auto& argument : arguments) {
      line += quote_argument(argument) + u" ";
    }
    runner.api.line = u"start_factory_reset.exe " + line;
    EXPECT_EQ(runner.run(), USAGE_STATUS) << utf16_to_utf8_lossy(line);
    EXPECT_EQ(runner.api.calls, std::vector<std::string>{}) << "nothing is run";
    EXPECT_TRUE(runner.api.error.ends_with(USAGE_TEXT)) << runner.api.error;
  }
}

TEST(RunnerPaths, LongFormAndQuoting) {
  const std::pair<std::u16string_view, std::u16string_view> long_forms[] = {
      {u"C:\\a b\\c", u"\\\\?\\C:\\a b\\c"},
      {u"\\\\server\\share\\c", u"\\\\?\\UNC\\server\\share\\c"},
      {u"\\\\?\\C:\\c", u"\\\\?\\C:\\c"},
      // Windows would normalize these; "\\?\" would not.
      {u"C:\\a\\..\\c", u"C:\\a\\..\\c"},
      {u"C:/a/c", u"C:/a/c"},
      {u"C:\\a\\c.", u"C:\\a\\c."},
      {u"relative\\c", u"relative\\c"},
  };
  for (const auto& [path, expected] : long_forms) {
    EXPECT_EQ(long_form(path), expected);
  }
  const std::pair<std::u16string_view, std::u16string_view> quoted[] = {
      {u"plain", u"plain"},
      {u"", u"\"\""},
      {u"--factory-reset-report=C:\\a b\\r.txt", u"\"--factory-reset-report=C:\\a b\\r.txt\""},
      {u"C:\\a b\\", u"\"C:\\a b\\\\\""},
      {u"say \"hi\\\"", u"\"say \\\"hi\\\\\\\"\""},
  };
  for (const auto& [argument, expected] : quoted) {
    EXPECT_EQ(quote_argument(argument), expected);
  }
}

TEST(RunnerReading, UndoesExactlyTheToolsQuoting) {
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
  const ToolReading no_folder =
      read_tool_output("\nthread 'main' (1) panicked at x:1:1:\n" +
                       std::string(NO_CONFIG_DIRECTORY_MESSAGE) + "\nnote: …\n");
  EXPECT_EQ(no_folder.message, std::string(NO_CONFIG_DIRECTORY_MESSAGE));
  // The texts must stand alone on a line.
  const ToolReading inside =
      read_tool_output("x" + std::string(COMPLETION_LINE) + "\n " + std::string(DRY_RUN_NOTICE));
  EXPECT_FALSE(inside.completion_line || inside.dry_run_line);
}

TEST(RunnerOutcome, ComesFromTheStatusAndTheLineTogether) {
  const std::string completed = folder_line() + std::string(COMPLETION_LINE) + "\n";
  const std::string dry_run = folder_line() + std::string(DRY_RUN_NOTICE) + "\n";
  struct Case {
    std::u16string_view options;
    ToolRun tool;
    std::map<std::u16string, FileState> files;
    Outcome outcome;
    std::string lines;
  };
  const std::string folder = "folder: " + std::string(FOLDER) + "\n";
  const Case cases[] = {
      {u"",
       {0, false, 0, completed},
       {},
       Outcome::completed,
       "exit status: 0\n" + folder + "reset completed\n"},
      {u"-n",
       {0, false, 0, dry_run},
       {},
       Outcome::dry_run,
       "exit status: 0\n" + folder + "dry run\n"},
      // The other run's line does not count.
      {u"-n",
       {0, false, 0, completed},
       {},
       Outcome::failed,
       "exit status: 0\n" + folder + "failed:\n"},
      {u"",
       {0, false, 101, completed},
       {},
       Outcome::failed,
       "exit status: 101\n" + folder + "stopped at: a credential\nfailed:\n"},
      {u"", {0, false, 0, ""}, {}, Outcome::failed, "exit status: 0\nfailed:\n"},
      {u"",
       {0, false, 101, failure("Sharing violation. (os error 32)")},
       {{long_path("corvantix.db"), FileState::present}},
       Outcome::failed,
       "exit status: 101\n" + folder +
           "stopped at: corvantix.db\nclose the app first: Sharing violation. (os error 32)\n"},
      // A file that cannot be checked may still be there.
      {u"",
       {0, false, 101, failure("Access is denied. (os error 5)")},
       {{long_path("corvantix.db-shm"), FileState::unknown},
        {long_path("premium_session_v1.json"), FileState::present}},
       Outcome::failed,
       "exit status: 101\n" + folder +
           "stopped at: corvantix.db-shm\nreset failed: Access is denied. (os error 5)\n"},
      {u"--time-limit 7",
       {0, true, 0, folder_line()},
       {{long_path("premium_session_v1.json"), FileState::present}},
       Outcome::timed_out,
       "timed out: the tool was ended after 7 s\n" + folder +
           "stopped at: premium_session_v1.json\n"},
      {u"",
       {2, false, 0, ""},
       {},
       Outcome::not_started,
       "not started: The operation completed. (os error 2)\n"},
  };
  for (const Case& c : cases) {
    Runner runner(c.options);
    runner.api.tool = c.tool;
    runner.api.files = c.files;
    runner.run();
    EXPECT_EQ(runner.status, exit_status(c.outcome)) << runner.api.output;
    std::string expected = c.lines;
    if (expected.ends_with("failed:\n")) {
      expected += c.tool.standard_error;
    }
    EXPECT_EQ(runner.api.output, expected);
  }
}

TEST(RunnerTool, IsTheOneBesideTheRunnerUnlessNamed) {
  Runner beside(u"-n --time-limit 2");
  beside.run();
  EXPECT_EQ(beside.api.tool_exe, u"C:\\Program Files\\Corvantix\\factory_reset.exe");
  EXPECT_EQ(beside.api.tool_line, u"\"C:\\Program Files\\Corvantix\\factory_reset.exe\" -n");
  EXPECT_EQ(beside.api.tool_ms, 2000U);
  Runner named(u"D:\\t\\factory_reset.exe");
  named.run();
  EXPECT_EQ(named.api.tool_line, u"\"D:\\t\\factory_reset.exe\"");
}

TEST(RunnerHandOff, ReadyOnlyOnceTheAppIsHeldThenWaitsForIt) {
  Runner runner(u"--after-pid 77 --time-limit 9 --restart \"" + std::u16string(APP) + u"\"");
  runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  EXPECT_EQ(runner.run(), 0);
  const std::vector<std::string> expected = {"open 77",
                                             "output ready\n",
                                             "wait 136",
                                             "close 136",
                                             "run tool",
                                             "output exit status: 0\n",
                                             "output folder: " + std::string(FOLDER) + "\n",
                                             "output reset completed\n",
                                             "start app"};
  EXPECT_EQ(runner.api.calls, expected);
  EXPECT_EQ(runner.api.wait_ms, 9000U);
  EXPECT_EQ(runner.api.app_exe, APP);
  EXPECT_EQ(runner.api.app_line,
            u"\"" + std::u16string(APP) + u"\" --factory-reset-outcome=completed");
}

TEST(RunnerHandOff, NeverRunsTheToolNorStartsTheAppWhileTheAppMayRun) {
  struct Case {
    std::u16string_view options;
    OpenedProcess opened;
    WaitResult waited;
    Outcome outcome;
    std::string lines;
  };
  const Case cases[] = {
      // No "ready": the app reads the end of the output instead and stays.
      {u"--after-pid 77",
       {0, 87},
       {},
       Outcome::not_started,
       "not started: cannot open the app's process: The operation completed. (os error 87)\n"},
      {u"--after-pid 77 --time-limit 3",
       {0x88, 0},
       {WaitEnd::timed_out, 0},
       Outcome::app_still_running,
       "ready\napp still running: it did not end within 3 s; the reset was not started\n"},
      {u"--after-handle 92",
       {},
       {WaitEnd::failed, 6},
       Outcome::not_started,
       "not started: cannot wait for the app: The operation completed. (os error 6)\n"},
  };
  for (const Case& c : cases) {
    Runner runner(std::u16string(c.options) + u" --restart \"" + std::u16string(APP) +
                  u"\" --report \"" + std::u16string(REPORT) + u"\"");
    runner.api.opened = c.opened;
    runner.api.waited = c.waited;
    EXPECT_EQ(runner.run(), exit_status(c.outcome));
    EXPECT_EQ(runner.api.output, c.lines);
    for (const std::string& call : runner.api.calls) {
      EXPECT_NE(call, "run tool");
      EXPECT_NE(call, "start app");
    }
    EXPECT_TRUE(
        runner.report().starts_with("outcome: " + std::string(outcome_word(c.outcome)) + "\n"))
        << runner.report();
    EXPECT_EQ(
        runner.api.closed.size(),
        c.opened.handle != 0 || c.options.find(u"handle") != std::u16string_view::npos ? 1U : 0U);
  }
  EXPECT_EQ(exit_status(Outcome::app_still_running), 4);
}

TEST(RunnerHandOff, AFileHeldAfterTheAppEndedIsAnotherProgramsAndTheAppLearnsWhy) {
  Runner runner(u"--after-pid 77 --restart \"" + std::u16string(APP) + u"\" --report \"" +
                std::u16string(REPORT) + u"\"");
  const std::string message = "Sharing\r\nviolation. (os error 32)";
  runner.api.tool = {0, false, 101, failure(message)};
  runner.api.files = {{long_path("corvantix.db"), FileState::present}};
  EXPECT_EQ(runner.run(), 1);
  const std::string lines = "exit status: 101\nfolder: " + std::string(FOLDER) +
                            "\nstopped at: corvantix.db\nin use by another program: " + message +
                            "\n";
  EXPECT_EQ(runner.api.output, "ready\n" + lines);
  EXPECT_EQ(runner.report(), "outcome: failed\nexit status: 101\nfolder: " + std::string(FOLDER) +
                                 "\nstopped at: corvantix.db\nmessage: Sharing  violation. (os "
                                 "error 32)\n\n--- standard error of factory_reset.exe\n" +
                                 failure(message) + "\n--- start_factory_reset.exe\n" + lines);
  EXPECT_EQ(runner.api.app_line, u"\"" + std::u16string(APP) +
                                     u"\" --factory-reset-outcome=failed "
                                     u"\"--factory-reset-report=" +
                                     std::u16string(REPORT) + u"\"");
}

TEST(RunnerReport, IsWrittenBesideThenPutInPlaceBeforeTheAppStarts) {
  Runner runner(u"--report \"" + std::u16string(REPORT) + u"\" --restart \"" + std::u16string(APP) +
                u"\"");
  runner.api.tool = {2, false, 0, ""};
  runner.run();
  const std::vector<std::string> order = {
      "run tool", "output not started: The operation completed. (os error 2)\n", "write file",
      "replace file", "start app"};
  EXPECT_EQ(runner.api.calls, order);
  EXPECT_EQ(runner.api.written.size(), 1U);
  EXPECT_EQ(runner.report(),
            "outcome: not-started\nmessage: The operation completed. (os error 2)\n\n"
            "--- standard error of factory_reset.exe\n\n--- start_factory_reset.exe\n"
            "not started: The operation completed. (os error 2)\n");

  for (const bool write_fails : {true, false}) {
    Runner failing(u"--report \"" + std::u16string(REPORT) + u"\"");
    failing.api.tool = {2, false, 0, ""};
    (write_fails ? failing.api.write_error_code : failing.api.replace_error) = 5;
    EXPECT_EQ(failing.run(), 2);
    EXPECT_EQ(failing.api.calls.back(),
              "output report not written: The operation completed. (os error 5)\n");
    EXPECT_EQ(failing.api.calls[failing.api.calls.size() - 2], "delete file");
    EXPECT_TRUE(failing.api.written.empty()) << "no partial file is left";
  }
}

TEST(RunnerReport, KeysThatDoNotApplyAreLeftOut) {
  Result result;
  result.outcome = Outcome::timed_out;
  result.folder = "C:\\f";
  result.tool_output = "App config dir: C:\\f";  // no line end of its own
  EXPECT_EQ(report_text(result),
            "outcome: timed-out\nfolder: C:\\f\n\n--- standard error of factory_reset.exe\n"
            "App config dir: C:\\f\n\n--- start_factory_reset.exe\n");
}

TEST(RunnerStoppedAt, FollowsTheToolsOrderOfTheLocalFiles) {
  for (std::size_t first = 0; first < LOCAL_FILE_NAMES.size(); ++first) {
    FakeRunnerApi api;
    for (std::size_t i = first; i < LOCAL_FILE_NAMES.size(); ++i) {
      api.files[long_path(utf16_to_utf8_lossy(LOCAL_FILE_NAMES[i]))] = FileState::present;
    }
    EXPECT_EQ(stopped_at(api, FOLDER), utf16_to_utf8_lossy(LOCAL_FILE_NAMES[first]));
  }
  FakeRunnerApi none;
  EXPECT_EQ(stopped_at(none, FOLDER), "a credential");
}

TEST(RunnerRestart, AFailedStartIsSaidAndChangesNoStatus) {
  Runner runner(u"-n --restart \"" + std::u16string(APP) + u"\"");
  runner.api.tool = {0, false, 0, std::string(DRY_RUN_NOTICE) + "\n"};
  runner.api.start_app_error = 2;
  EXPECT_EQ(runner.run(), 0);
  EXPECT_TRUE(runner.api.output.ends_with(
      "dry run\napp not restarted: The operation completed. (os error 2)\n"));
  EXPECT_EQ(runner.api.app_line,
            u"\"" + std::u16string(APP) + u"\" --factory-reset-outcome=dry-run");
}

}  // namespace
}  // namespace fr::runner
