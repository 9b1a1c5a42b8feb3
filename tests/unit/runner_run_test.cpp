/*
 * Covers how the runner runs the tool and what follows: which exe it takes, when it tries again,
 * and how it starts the app afterwards. The fake hands out the results in tools one per run and
 * then repeats tool, while a simulated clock and a list of pauses make the timing exact. A start
 * of the app that fails changes neither the status nor the outcome, but it is told on standard
 * output and, where there is a report, in a second version of it.
 */
#include <gtest/gtest.h>

#include "runner_fixture.h"

namespace fr::runner {
namespace {

TEST(RunnerTool, IsTheOneBesideTheRunnerUnlessNamed) {
  Runner beside(u"-n --time-limit 2");
  beside.run();
  EXPECT_EQ(beside.api.tool_exe, u"C:\\Program Files\\Corvantix\\factory_reset.exe");
  EXPECT_EQ(beside.api.tool_line, u"\"C:\\Program Files\\Corvantix\\factory_reset.exe\" -n");
  EXPECT_EQ(beside.api.tool_ms, 2000U);
  // A mode without a time limit and a named tool: the path is quoted although it holds no space,
  // and no -n follows it.
  Runner named(u"--reset D:\\t\\factory_reset.exe");
  named.run();
  EXPECT_EQ(named.api.tool_line, u"\"D:\\t\\factory_reset.exe\"");
}

TEST(RunnerRetry, AFileHeldForAMomentIsTriedAgainWithGrowingPauses) {
  const ToolRun held{0, false, 101, failure("Sharing violation. (os error 32)")};
  const ToolRun locked{0, false, 101, failure("Lock violation. (os error 33)")};
  const ToolRun denied{0, false, 101, failure("Access is denied. (os error 5)")};
  const ToolRun done{0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  struct Case {
    std::string name;
    std::u16string options;
    std::vector<ToolRun> runs;  // then `held` for ever
    std::string outcome;
    std::uint32_t attempts;
    std::vector<std::uint32_t> slept;
  };
  // With --retry-for 1 the second counts from the end of the first run: 100 + 50 + 200 + 50 + 400
  // + 50 makes 850 ms, which leaves 150 for the last pause instead of 800.
  const Case cases[] = {
      {"released after two runs",
       u"--reset --after-pid 77",
       {held, locked, done},
       "completed",
       3,
       {100, 200}},
      // 50 ms a run: the pauses double, then the last is cut to what remains.
      {"held past --retry-for",
       u"--reset --after-pid 77 --retry-for 1",
       {},
       "failed",
       5,
       {100, 200, 400, 150}},
      {"another failure is not retried", u"--reset --after-pid 77", {denied}, "failed", 1, {}},
      {"in place the app itself holds it", u"--reset", {}, "failed", 1, {}},
      {"in place when asked", u"--reset --retry-for 1", {held, done}, "completed", 2, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string restart =
        c.options.find(u"after") != std::u16string::npos ? u" --restart " + quoted(APP) : u"";
    Runner runner(c.options + restart + u" --report " + quoted(REPORT));
    if (!restart.empty()) {
      runner.as_copy();
    }
    runner.api.tools = c.runs;
    runner.api.tool = held;
    runner.api.files = {{long_path("corvantix.db"), 0}};
    runner.api.held[long_path("corvantix.db")] = {0, {{u"Corvantix", 4040}, {u"Backup", 17}}};
    runner.api.others[4040] = {1, 10, 0, u"C:\\Program Files\\Sync\\corvantix-sync.exe"};
    runner.api.others[17] = {1, 10, 0, u"C:\\Program Files\\Backup\\backup.exe"};
    runner.run();
    auto keys = report_keys(runner.report());
    EXPECT_EQ(keys["outcome"], c.outcome);
    EXPECT_EQ(keys["attempts"], std::to_string(c.attempts));
    EXPECT_EQ(runner.api.slept, c.slept);
    // An empty list of runs means the file stayed held to the end, and those are the cases that
    // name the holders.
    if (c.outcome == "failed" && c.runs.empty()) {
      EXPECT_EQ(keys["held by"], "Corvantix (pid 4040), Backup (pid 17)");
      EXPECT_NE(runner.api.output.find("\nheld by: Corvantix (pid 4040), Backup (pid 17)\n"),
                std::string::npos);
    }
  }
  // Where the system cannot tell (Wine's Restart Manager answers 120), nothing is said.
  auto unknown = Runner::copy(u"--reset --after-pid 77 --retry-for 0 --restart " + quoted(APP) +
                              u" --report " + quoted(REPORT));
  unknown.api.tool = held;
  unknown.api.files = {{long_path("corvantix.db"), 0}};
  unknown.run();
  EXPECT_FALSE(report_keys(unknown.report()).contains("held by"));
  EXPECT_EQ(unknown.api.output.find("held by"), std::string::npos);
}

TEST(RunnerRestart, TheAppsOwnArgumentsComeFirstQuotedAndAFailedStartChangesNoStatus) {
  auto runner = Runner::copy(
      u"-n --after-pid 77 --restart " + quoted(APP) +
      u" \"--restart-arg=C:\\a b\\app.py\" --restart-arg= --restart-arg=say\"\\\"\"hi");
  runner.api.tool = {0, false, 0, std::string(DRY_RUN_NOTICE) + "\n"};
  runner.api.start_app_error = 2;
  EXPECT_EQ(runner.run(), 0);
  EXPECT_TRUE(runner.api.output.ends_with("dry run\napp not restarted: " + os_text(2) + "\n"));
  // The third argument reaches the runner as say"hi and is quoted anew; the empty one must stay as
  // a pair of quotes or the app would lose it.
  EXPECT_EQ(
      runner.api.app_line,
      quoted(APP) + u" \"C:\\a b\\app.py\" \"\" \"say\\\"hi\" --factory-reset-outcome=dry-run");
}

TEST(RunnerRestart, AFailedStartIsInTheReportTheAppFindsNextTime) {
  auto r = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP) + u" --report " +
                        quoted(REPORT));
  r.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  r.api.start_app_error = 2;
  r.api.random = 5;
  EXPECT_EQ(r.run(), 0);
  const std::string report = r.report();
  auto keys = report_keys(report);
  EXPECT_EQ(keys["outcome"], "completed");
  EXPECT_EQ(keys["restart error"], os_text(2));
  // The new key belongs to the header, as its last line before the blank one, where a reader of
  // keys finds it.
  EXPECT_TRUE(report.substr(0, report.find("\n\n")).ends_with("\nrestart error: " + os_text(2)));
  EXPECT_TRUE(report.ends_with("reset completed\napp not restarted: " + os_text(2) + "\n"));
  EXPECT_EQ(r.api.created.size(), 2U) << "each write through a temporary file of its own";
  // The second over the first: a report, so it is replaced.
  EXPECT_EQ(std::count(r.api.calls.begin(), r.api.calls.end(), "move file"), 3);
}

}  // namespace
}  // namespace fr::runner
