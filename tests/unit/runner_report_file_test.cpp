/*
 * Follows the report file through whole runs against in-memory fakes. A temporary file is created
 * beside the report and marked for deletion, and the old report is opened and checked; only then
 * is "ready" written, and only after that is the old report removed. Once the tool has ended, the
 * temporary file is filled, kept, closed and moved into place. The tests inject an error at one of
 * these steps and read the ordered call log, the fake's stored files and the app's command line,
 * which names either the report or the reason there is none.
 */
#include <gtest/gtest.h>

#include "runner_fixture.h"

namespace fr::runner {
namespace {

using namespace std::string_literals;

TEST(RunnerReport, IsPreparedBeforeReadyAndTheOldOneRemovedOnlyAfter) {
  const std::u16string report(LONG_REPORT);
  // The opening "outcome: " is what marks a file as a report, space included: "outcome:x" in the
  // table below is refused, while an empty file may be replaced.
  const std::string old = "outcome: failed\nformat: 1\n";
  struct Case {
    std::string name;
    std::optional<std::string> old_report;  // its bytes
    // Zero lets a step succeed. A case sets at most one of these, so the refusal it expects names
    // exactly the step that failed.
    std::uint32_t open_error = 0, read_error = 0, removable_error = 0, create_error = 0;
    std::optional<std::uint64_t> random = 1;
    std::string refusal;  // empty: it goes on
  };
  const Case cases[] = {
      {"no old report", std::nullopt, 0, 0, 0, 0, 1, ""},
      {"an old report", old, 0, 0, 0, 0, 1, ""},
      {"an empty file", "", 0, 0, 0, 0, 1, ""},
      {"the app's database", "SQLite format 3\0"s, 0, 0, 0, 0, 1, std::string(NOT_A_REPORT)},
      {"a line that only begins like one", "outcome:x", 0, 0, 0, 0, 1, std::string(NOT_A_REPORT)},
      {"held open by another program", old, 32, 0, 0, 0, 1,
       "cannot remove the old report: " + os_text(32)},
      {"a folder at its name", old, 5, 0, 0, 0, 1, "cannot remove the old report: " + os_text(5)},
      {"unreadable", old, 0, 5, 0, 0, 1, "cannot read the old report: " + os_text(5)},
      {"read-only where the system keeps such a file", old, 0, 0, 5, 0, 1,
       "cannot remove the old report: " + os_text(5)},
      {"its folder is missing", std::nullopt, 0, 0, 0, 3, 1,
       "cannot create a file beside the report: " + os_text(3)},
      {"a name too long for the temporary file beside it", old, 0, 0, 0, 206, 1,
       "cannot create a file beside the report: " + os_text(206)},
      {"no random name", old, 0, 0, 0, 0, std::nullopt,
       "no random name for the report's temporary file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP) + u" --report " +
                               quoted(REPORT));
    if (c.old_report) {
      runner.api.written[report] = *c.old_report;
    }
    runner.api.old_report_error = c.open_error;
    runner.api.read_error = c.read_error;
    runner.api.removable_error = c.removable_error;
    runner.api.create_error = c.create_error;
    runner.api.random = c.random;
    runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
    const int status = runner.run();
    const auto ready =
        std::find(runner.api.calls.begin(), runner.api.calls.end(), "output ready\n");
    if (c.refusal.empty()) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(runner.api.calls.front(), "open 77") << "the app is held first";
      // The random number goes into the name as sixteen hex digits, so 1 gives
      // .0000000000000001.partial.
      EXPECT_EQ(runner.api.created,
                std::vector<std::u16string>{report + u".0000000000000001.partial"});
      // Removed only once "ready" is out, through the handle that checked it.
      const auto removed =
          std::find(runner.api.calls.begin(), runner.api.calls.end(), "remove old report");
      EXPECT_EQ(removed != runner.api.calls.end(), c.old_report.has_value());
      // With no old report there is no removal in the log to compare, hence the first half of the
      // condition.
      EXPECT_TRUE(removed == runner.api.calls.end() || removed > ready);
      EXPECT_TRUE(runner.report().starts_with("outcome: completed\n"));
    } else {
      EXPECT_EQ(status, REPORT_PATH_STATUS);
      EXPECT_EQ(runner.api.output, "report path not usable: " + c.refusal + "\n");
      EXPECT_EQ(ready, runner.api.calls.end());
      EXPECT_FALSE(runner.ran("remove old report") || runner.ran("run tool") ||
                   runner.ran("start app"));
      // Every file as it was: the old one untouched, the temporary one gone.
      if (c.old_report) {
        EXPECT_EQ(runner.report(), *c.old_report);
      }
      EXPECT_EQ(runner.api.written.contains(report), c.old_report.has_value());
      EXPECT_TRUE(runner.api.open_files.empty());
      // Where the name or the creation itself failed there is no temporary file to clean up, so a
      // deletion is expected in the other refusals only.
      if (c.create_error == 0 && c.random) {
        EXPECT_EQ(runner.files.deleted, std::vector<std::u16string>{runner.api.created.back()});
      }
    }
  }
}

TEST(RunnerReport, NothingIsRemovedWhenReadyCannotBeWritten) {
  auto runner = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP) + u" --report " +
                             quoted(REPORT));
  const std::u16string report(LONG_REPORT);
  runner.api.written[report] = "outcome: completed\n";
  // The very first write fails, and that is "ready". Since the app never learned that the runner
  // is there, the run gives up before anything is removed or waited for.
  runner.api.output_fails_at = 0;  // the app is gone, or stopped reading
  EXPECT_EQ(runner.run(), 2);
  EXPECT_FALSE(runner.ran("remove old report") || runner.ran("wait 136") ||
               runner.ran("run tool") || runner.ran("start app"));
  EXPECT_EQ(runner.report(), "outcome: completed\n");
  EXPECT_EQ(runner.files.deleted, std::vector<std::u16string>{PARTIAL});
  // 0x88 is 136, the handle that opening process 77 gave; that is why "wait 136" above stands for
  // waiting on the app.
  EXPECT_EQ(runner.api.closed, std::vector<ProcessHandle>{0x88}) << "the app let go";
}

TEST(RunnerReport, InPlaceTheOldOneGoesBeforeTheTool) {
  Runner runner(u"-n --report " + quoted(REPORT));
  runner.api.written[std::u16string(LONG_REPORT)] = "";
  runner.api.tool = {0, false, 0, folder_line() + std::string(DRY_RUN_NOTICE) + "\n"};
  EXPECT_EQ(runner.run(), 0);
  // The first ten calls hold the whole preparation, so the run must log at least ten. In place
  // there is no app to hold and no "ready" to send, and the old report goes right after its
  // checks, before the tool runs.
  const std::vector<std::string> first(runner.api.calls.begin(), runner.api.calls.begin() + 10);
  EXPECT_EQ(first, (std::vector<std::string>{"open lock", "write file", "create file", "dispose",
                                             "open old report", "read head", "check removable",
                                             "remove old report", "close file", "run tool"}));
  EXPECT_TRUE(runner.report().starts_with("outcome: dry-run\n"));
}

TEST(RunnerReport, IsWrittenBesideThenPutInPlaceOrTheAppGetsTheErrorInstead) {
  auto runner = Runner::copy(u"--report " + quoted(REPORT) + u" --reset --after-pid 77 --restart " +
                             quoted(APP));
  runner.api.tool = {2, false, 0, ""};
  runner.run();
  const std::string not_started =
      "output not started: cannot start C:\\Program Files\\Corvantix\\factory_reset.exe: " +
      os_text(2) + "\n";
  // 1280 is the first runner, 136 the app. The first runner must have ended with status 0 before
  // the app is waited for, and the tool runs after both. The last "close file" lets go of the
  // lock, after the app has been started.
  const std::vector<std::string> order = {
      "open 77",         "open lock",      "write file", "create file",    "dispose",
      "open old report", "output ready\n", "wait 1280",  "exit code 1280", "wait 136",
      "run tool",        not_started,      "write file", "keep",           "close file",
      "move file",       "start app",      "close 136",  "close file"};
  EXPECT_EQ(runner.api.calls, order);
  EXPECT_EQ(runner.api.created, std::vector<std::u16string>{PARTIAL});
  EXPECT_EQ(runner.api.written.size(), 1U) << "the temporary file went into place, the lock went";

  // The two ways to lose the report: its bytes cannot be written, or the finished file cannot be
  // moved. Both must look alike to the app, with status 2 still telling of the tool that did not
  // start.
  for (const bool write_fails : {true, false}) {
    auto failing =
        Runner::copy(u"--report " + quoted(REPORT) + u" --reset --after-pid 77 --restart " +
                     quoted(APP) + u" --restart-arg=--safe");
    failing.api.tool = {2, false, 0, ""};
    (write_fails ? failing.api.write_error_code : failing.api.replace_error) = 5;
    EXPECT_EQ(failing.run(), 2);
    EXPECT_TRUE(failing.api.output.ends_with("report not written: " + os_text(5) + "\n"));
    EXPECT_EQ(failing.files.deleted.back(), PARTIAL) << "no partial file is left";
    // Never a path to a report that this run did not write.
    EXPECT_EQ(failing.api.app_line,
              quoted(APP) + u" --safe --factory-reset-outcome=not-started " +
                  quote_argument(u"--factory-reset-report-error=" + utf8_to_utf16(os_text(5))));
  }
}

TEST(RunnerReport, ALongErrorIsCutToTheRoomKeptForItKeepingItsCode) {
  auto runner = Runner::copy(u"--report " + quoted(REPORT) + u" --reset --after-pid 77 --restart " +
                             quoted(APP));
  runner.files.message = std::u16string(5000, u'm');
  runner.api.replace_error = 5;
  runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  runner.run();
  // The cut text fills the room exactly: 3 characters for the dots, 13 for " (os error 5)" and the
  // rest from the end of the message, so the code survives however long the system's text is.
  const std::u16string argument = u"--factory-reset-report-error=..." +
                                  std::u16string(REPORT_ERROR_ROOM - 3 - 13, u'm') +
                                  u" (os error 5)";
  EXPECT_EQ(runner.api.app_line,
            quoted(APP) + u" --factory-reset-outcome=completed " + quote_argument(argument));
}

TEST(RunnerReport, KeysThatDoNotApplyAreLeftOut) {
  Result result;
  result.outcome = Outcome::timed_out;
  result.folder = "C:\\f";
  result.runner_version = "1.2.3";
  result.started = "2026-01-01T00:00:00Z";
  // The report adds the missing line end itself; without it the heading of the next section would
  // run on from the tool's last line.
  result.tool_output = "App config dir: C:\\f";  // no line end of its own
  EXPECT_EQ(report_text(result),
            "outcome: timed-out\nfolder: C:\\f\nformat: 1\nrunner version: 1.2.3\nstarted: "
            "2026-01-01T00:00:00Z\n\n--- standard error of factory_reset.exe\n"
            "App config dir: C:\\f\n\n--- start_factory_reset.exe\n");
  // Month, day and time are padded to two digits, the year is written as it stands.
  EXPECT_EQ(iso_8601({987, 1, 2, 3, 4, 5}), "987-01-02T03:04:05Z");
}

TEST(RunnerReport, ReplacesOnlyAReportToTheEnd) {
  const std::u16string report(LONG_REPORT);
  struct Case {
    std::string name;
    std::function<void(FakeRunnerApi&)> appear;  // while the app is gone
    std::vector<std::uint32_t> moves;            // each move's error in turn
    // An absent value and an empty one differ: nullopt expects this run's report in place, while
    // "" expects a refusal but leaves the contents unchecked, as a folder has none.
    std::optional<std::string> kept;             // what stays there; empty: this run's report
  };
  const Case cases[] = {
      {"nothing there", [](FakeRunnerApi&) {}, {}, std::nullopt},
      {"a report",
       [&](FakeRunnerApi& api) { api.written[report] = "outcome: failed\n"; },
       {},
       std::nullopt},
      {"an empty file", [&](FakeRunnerApi& api) { api.written[report] = ""; }, {}, std::nullopt},
      {"a file that is not a report",
       [&](FakeRunnerApi& api) { api.written[report] = "the user's notes\n"; },
       {},
       "the user's notes\n"},
      {"a folder", [&](FakeRunnerApi& api) { api.folders[report] = true; }, {}, ""},
      // Replaced, then taken again before the second move.
      {"a report, then another file",
       [&](FakeRunnerApi& api) { api.written[report] = "outcome: failed\n"; },
       {WIN32_ERROR_FILE_EXISTS, WIN32_ERROR_FILE_EXISTS},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP) + u" --report " +
                               quoted(REPORT));
    runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
    // The file turns up after the early check of the old report and before the move, so the check
    // made while moving is the one at work here.
    runner.api.when_tool_runs = [&] { c.appear(runner.api); };
    runner.api.move_errors = c.moves;
    EXPECT_EQ(runner.run(), 0);
    const std::string kept_arg = "--factory-reset-report-error=" + SYSTEM + " (os error 183)";
    if (!c.kept) {
      EXPECT_TRUE(runner.report().starts_with("outcome: completed\n"));
      EXPECT_TRUE(runner.api.app_line.ends_with(
          quote_argument(u"--factory-reset-report=" + std::u16string(REPORT))));
      continue;
    }
    if (!c.kept->empty()) {
      EXPECT_EQ(runner.report(), *c.kept);
    }
    EXPECT_TRUE(runner.api.output.ends_with("report not written: " + os_text(183) + "\n"));
    EXPECT_TRUE(runner.api.app_line.ends_with(quote_argument(utf8_to_utf16(kept_arg))))
        << utf16_to_utf8_lossy(runner.api.app_line);
    // A lost report does not touch the outcome: the app still hears that the reset completed,
    // beside the error for the report.
    EXPECT_NE(runner.api.app_line.find(u" --factory-reset-outcome=completed "),
              std::u16string::npos);
    EXPECT_EQ(runner.files.deleted.back(), PARTIAL) << "no temporary file is left";
  }
}

TEST(RunnerReport, TheTemporaryFileGoesWithTheRunnerUntilItIsMovedIntoPlace) {
  auto runner = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP) + u" --report " +
                             quoted(REPORT));
  runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  // Ended while the app is waited for: its handle closes and the file goes.
  runner.api.when_tool_runs = [&] {
    EXPECT_EQ(std::count(runner.api.delete_on_close.begin(), runner.api.delete_on_close.end(),
                         runner.api.delete_on_close.front()),
              1);
    // The handle marked last is the temporary file's, and it is still open while the tool runs, so
    // the system would remove the file if the runner died now.
    EXPECT_EQ(runner.api.open_files.at(runner.api.delete_on_close.back()), PARTIAL);
  };
  EXPECT_EQ(runner.run(), 0);
  const auto& calls = runner.api.calls;
  const auto created = std::find(calls.begin(), calls.end(), "create file");
  EXPECT_EQ(*std::next(created), "dispose") << "marked at once";
  const auto kept = std::find(calls.begin(), calls.end(), "keep");
  ASSERT_NE(kept, calls.end());
  EXPECT_EQ(*std::next(kept), "close file");
  EXPECT_EQ(*std::next(kept, 2), "move file") << "kept only just before the move";

  // Where it cannot be marked, there is no report rather than one that may stay behind.
  auto unmarked = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP) + u" --report " +
                               quoted(REPORT));
  // The mark fails after the file was created, so closing the handle would leave it behind; the
  // run deletes it by name and refuses before "ready".
  unmarked.api.dispose_error = 87;
  EXPECT_EQ(unmarked.run(), REPORT_PATH_STATUS);
  EXPECT_EQ(
      unmarked.api.output,
      "report path not usable: cannot create a file beside the report: " + os_text(87) + "\n");
  EXPECT_EQ(unmarked.files.deleted, std::vector<std::u16string>{PARTIAL});
}

}  // namespace
}  // namespace fr::runner
