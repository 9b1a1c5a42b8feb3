/*
 * Checks how the runner treats processes that run the same exe as the app it was started for.
 * Descendants of the app are waited for, a later instance stops the run or the restart, and other
 * copies in the runner's folder make it refuse before it says ready. Cases fill the fake's process
 * table with parent ids, creation and end times and exe paths, then read the effects from the
 * recorded calls, the output and the report. The times decide much of it: the app was created
 * after 50 and before 150, so a process created at 50 cannot be its child even when it names 77 as
 * its parent.
 */
#include <gtest/gtest.h>

#include "runner_fixture.h"

namespace fr::runner {
namespace {

TEST(RunnerAppProcesses, TheAppsOwnProcessesAreWaitedForAndNoOthers) {
  const std::u16string app(APP);
  const std::u16string browser = u"C:\\Program Files\\Browser\\browser.exe";
  using Process = FakeRunnerApi::Process;
  struct Case {
    std::string name;
    // An entry holds the parent's id, the creation time, the end time (0 while it runs), the exe
    // and, last, whether it ends when waited for.
    std::map<std::uint32_t, Process> others;
    // The fake's handle for a process is 0x9000 plus its id, so 501 gives 36864 + 501 = 37365.
    std::vector<std::string> waited;  // descendants waited on
    std::string still_running;        // empty: the reset runs
  };
  // In the second case 502 is still waited for although 501 does not end, and the message names
  // just 501. The last two cases would also not end when waited for, so a mistaken wait would show
  // as a wrong outcome.
  const Case cases[] = {
      {"a helper of the app's exe, and its own child",
       {{501, {77, 150, 0, app}}, {502, {501, 160, 0, app}}},
       {"wait 37365", "wait 37366"},
       ""},
      {"one that does not end",
       {{501, {77, 150, 0, app, false}}, {502, {77, 151, 0, app}}},
       {"wait 37365", "wait 37366"},
       "501"},
      {"another program the app started", {{503, {77, 150, 0, browser, false}}}, {}, ""},
      // Created before the app: its parent id belonged to another process.
      {"an older process under a reused id", {{504, {77, 50, 0, app, false}}}, {}, ""},
      {"one that had ended", {{505, {77, 150, 170, app, false}}}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = Runner::copy(u"--reset --after-pid 77 --time-limit 4 --restart " + quoted(APP) +
                               u" --report " + quoted(REPORT));
    runner.api.others = c.others;
    // The tool would succeed if it were started, so a different outcome can come only from the
    // wait for the processes.
    runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
    runner.run();
    std::vector<std::string> waited;
    for (const std::string& call : runner.api.calls) {
      // The prefix covers the handles of ids 501 to 505 (37365 to 37369) and leaves out the waits
      // for the first runner and for the app.
      if (call.starts_with("wait 373")) {
        waited.push_back(call);
      }
    }
    EXPECT_EQ(waited, c.waited);
    // Not const, because operator[] gives an empty text for a key that the report lacks.
    auto keys = report_keys(runner.report());
    if (c.still_running.empty()) {
      EXPECT_EQ(keys["outcome"], "completed");
    } else {
      EXPECT_EQ(keys["outcome"], "app-still-running");
      EXPECT_EQ(keys["message"], "the app's own processes (pid " + c.still_running +
                                     ") did not end within 4 s; the reset was not started");
      EXPECT_FALSE(runner.ran("run tool") || runner.ran("start app"));
    }
  }
}

TEST(RunnerAppProcesses, ANewInstanceOfTheAppStopsTheRunOrTheRestart) {
  const std::u16string app(APP);
  const ToolRun held{0, false, 101, failure("Sharing violation. (os error 32)")};
  const ToolRun done{0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  using Process = FakeRunnerApi::Process;
  // The app ended at 200; its helper 501 was waited for and is never a new instance.
  const Process helper{77, 150, 0, app};
  // Created at 300, after the app's end at 200, and with another parent: neither a descendant nor
  // a leftover of the old app.
  const Process started_again{1, 300, 0, app};
  struct Case {
    std::string name;
    std::map<std::uint32_t, Process> others;
    std::vector<ToolRun> runs;
    std::string outcome;
    // Empty when the tool was never run, since the report then has no such key.
    std::string attempts;
    bool restarted;
  };
  const Case cases[] = {
      {"none", {{501, helper}}, {done}, "completed", "1", true},
      {"before the first run",
       {{501, helper}, {600, started_again}},
       {done},
       "app-still-running",
       "",
       false},
      {"one of another exe",
       {{600, {1, 300, 0, u"C:\\other.exe"}}},
       {done},
       "completed",
       "1",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP) + u" --report " +
                               quoted(REPORT));
    runner.api.others = c.others;
    runner.api.tools = c.runs;
    runner.run();
    auto keys = report_keys(runner.report());
    EXPECT_EQ(keys["outcome"], c.outcome);
    EXPECT_EQ(keys["attempts"], c.attempts);
    EXPECT_EQ(runner.ran("start app"), c.restarted);
    if (c.outcome == "app-still-running") {
      EXPECT_EQ(keys["message"],
                "a new process of the app (pid 600) is running; the reset was not started");
      EXPECT_FALSE(runner.ran("run tool"));
    }
  }
  // Started again while a held file was retried: the last run stands, no more tries,
  // no restart.
  auto again = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP) + u" --report " +
                            quoted(REPORT));
  // The same held file without a new instance is tried 13 times in the hand-off tests, so the
  // single attempt below is due to the new process.
  again.api.tool = held;
  again.api.files = {{long_path("corvantix.db"), 0}};
  again.api.others = {{501, helper}};
  // The process turns up once the tool has run one time, too late to stop the first attempt.
  again.api.start_instance_after_runs = 1;
  again.api.instance = {600, started_again};
  again.run();
  auto keys = report_keys(again.report());
  EXPECT_EQ(keys["outcome"], "failed");
  EXPECT_EQ(keys["attempts"], "1");
  EXPECT_EQ(keys["not restarted"], "a new process of the app (pid 600) is running");
  EXPECT_FALSE(again.ran("start app"));
}

// The app's install folder, and the runner in it, by identity.
const std::u16string INSTALL = u"C:\\Program Files\\Corvantix";

TEST(RunnerOtherCopies, NoCopyOfTheAppInTheRunnersFolderRunsBesideAReset) {
  const std::u16string app(APP);
  struct Case {
    std::string name;
    std::map<std::uint32_t, FakeProcess> processes;
    std::string line;  // the refusal; empty: it goes ahead
    // By default the runner sits in the app's folder. A case that changes only the session or the
    // user has to repeat this member and the next, since the initializers go by position.
    std::u16string self = u"C:\\Program Files\\Corvantix\\start_factory_reset.exe";
    std::u16string image = std::u16string(APP);
    // The session of a process, by its id; a copy in another session does not block the reset.
    std::map<std::uint32_t, std::uint32_t> sessions = {};
    // Keyed by the fake's handle, 0x9000 plus the id. False means another user, who does not block
    // the reset; no value means that the user cannot be read, and then the process counts as a
    // copy.
    std::map<ProcessHandle, std::optional<bool>> users = {};
  };
  const auto copies = [](std::string_view pids) {
    return "other copies of the app: " + std::string(pids) + ": close them, then reset";
  };
  // Ids are listed in ascending order. The reused parent id differs from the descendants only in
  // its creation time: 50 lies before the app's, so 900 is a stranger and blocks the reset.
  const Case cases[] = {
      {"one", {{900, {1, 10, 0, app}}}, copies("pid 900")},
      {"two, in order", {{901, {1, 10, 0, app}}, {900, {1, 10, 0, app}}}, copies("pid 900, 901")},
      {"another program", {{900, {1, 10, 0, u"C:\\Windows\\notepad.exe"}}}, ""},
      {"one that has ended", {{900, {1, 10, 20, app}}}, ""},
      // The app's own helpers, and their helpers, created after their parents.
      {"the app's descendants", {{900, {77, 150, 0, app}}, {901, {900, 160, 0, app}}}, ""},
      {"a child whose parent id was reused", {{900, {77, 50, 0, app}}}, copies("pid 900")},
      {"another session's",
       {{900, {1, 10, 0, app}}},
       "",
       INSTALL + u"\\start_factory_reset.exe",
       app,
       {{900, 2}}},
      {"another user's",
       {{900, {1, 10, 0, app}}},
       "",
       INSTALL + u"\\start_factory_reset.exe",
       app,
       {},
       {{0x9000 + 900, false}}},
      {"a user that cannot be read",
       {{900, {1, 10, 0, app}}},
       copies("pid 900"),
       INSTALL + u"\\start_factory_reset.exe",
       app,
       {},
       {{0x9000 + 900, std::nullopt}}},
      // Installed with its runner in a versioned folder below it.
      {"below the runner's folder",
       {{900, {1, 10, 0, INSTALL + u"\\app-1.2\\corvantix.exe"}}},
       copies("pid 900"),
       INSTALL + u"\\start_factory_reset.exe",
       INSTALL + u"\\app-1.2\\corvantix.exe"},
      // The same folder by another name (8.3, a link): compared as files, not as text.
      {"the runner's folder by another name",
       {{900, {1, 10, 0, app}}},
       copies("pid 900"),
       u"C:\\PROGRA~1\\CORVAN~1\\start_factory_reset.exe"},
      // An interpreter that other programs run too: the old rule.
      {"an exe elsewhere", {{900, {1, 10, 0, app}}}, "", u"C:\\Tools\\start_factory_reset.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner =
        Runner::copy(u"--reset --after-pid 77 --restart " + quoted(std::u16string_view(c.image)) +
                     u" --report " + quoted(REPORT));
    // The path must be set before as_copy(), which records it as the image of the first runner and
    // gives it an identity. Runner::copy has already done so for the fake's default path, so the
    // call is repeated.
    runner.api.self = c.self;
    runner.as_copy();
    runner.api.app_image = c.image;
    runner.api.identities[c.image] = {0, 7, 42};
    runner.api.identities[INSTALL] = {0, 7, 1};
    // The short name gets the same identity as INSTALL, which makes them one folder; the other
    // folders differ in the last number.
    runner.api.identities[u"C:\\PROGRA~1\\CORVAN~1"] = {0, 7, 1};
    runner.api.identities[INSTALL + u"\\app-1.2"] = {0, 7, 2};
    runner.api.identities[u"C:\\Tools"] = {0, 7, 3};
    runner.api.identities[u"C:\\Program Files"] = {0, 7, 4};
    runner.api.identities[u"C:\\"] = {0, 7, 5};
    // Inserting keeps the processes that the fake's table already holds, where an assignment would
    // drop them.
    runner.api.others.insert(c.processes.begin(), c.processes.end());
    runner.api.sessions = c.sessions;
    runner.api.users = c.users;
    runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
    const int status = runner.run();
    if (c.line.empty()) {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(runner.api.output.starts_with("ready\n")) << runner.api.output;
      continue;
    }
    EXPECT_EQ(status, OTHER_COPIES_STATUS);
    // The refusal is the whole output. With no ready before it, the app knows that it must stay,
    // and no report file is created.
    EXPECT_EQ(runner.api.output, c.line + "\n");
    EXPECT_FALSE(runner.ran("create file") || runner.ran("run tool") || runner.ran("start app"));
  }

  // A launcher or watchdog of the same exe above the app is the app's own.
  auto launched = Runner::copy(u"--reset --after-handle 136 --restart " + quoted(APP));
  // This handle tells its process, 77, so the runner can look for the app's relatives just as it
  // does with --after-pid.
  launched.api.handles[136] = {HandleKind::other_process, 77};
  launched.api.identities[INSTALL] = {0, 7, 1};
  launched.api.others[77] = {60, 100, 0, app};
  // Created at 90, before its child 77 at 100, so it is a true parent and does not count as
  // another copy.
  launched.api.others[60] = {1, 90, 0, app};
  launched.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  EXPECT_EQ(launched.run(), 0) << launched.api.output;
  // Not an ancestor when created after the app: its id names another process.
  launched = Runner::copy(u"--reset --after-handle 136 --restart " + quoted(APP));
  launched.api.handles[136] = {HandleKind::other_process, 77};
  launched.api.identities[INSTALL] = {0, 7, 1};
  launched.api.others[77] = {60, 100, 0, app};
  // Now 110 is later than the child's 100, so 60 cannot have started it and is reported as a copy.
  launched.api.others[60] = {1, 110, 0, app};
  EXPECT_EQ(launched.run(), OTHER_COPIES_STATUS);
  EXPECT_EQ(launched.api.output, "other copies of the app: pid 60: close them, then reset\n");

  // A handle that tells no process: not looked for, and the report says so.
  auto unknown = Runner::copy(u"--reset --after-handle 136 --restart " + quoted(APP) +
                              u" --report " + quoted(REPORT));
  // Id 0 stands for a handle that does not tell its process. Copy 900 then goes unnoticed and the
  // reset runs, since without the app's id its own relatives could not be told from strangers.
  unknown.api.handles[136] = {HandleKind::other_process, 0};
  unknown.api.identities[INSTALL] = {0, 7, 1};
  unknown.api.others[900] = {1, 10, 0, app};
  unknown.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  EXPECT_EQ(unknown.run(), 0);
  EXPECT_TRUE(unknown.report().find("\nother copies of the app were not looked for: its handle "
                                    "does not tell its process\n") != std::string::npos);
  EXPECT_EQ(unknown.api.output.find("not looked for"), std::string::npos) << "ready stands alone";
}

TEST(RunnerOtherCopies, AFileHeldByACopyOfTheAppIsSaidToBe) {
  auto runner = Runner::copy(u"--reset --after-pid 77 --retry-for 0 --restart " + quoted(APP) +
                             u" --report " + quoted(REPORT));
  runner.api.tool = {0, false, 101, failure("Sharing violation. (os error 32)")};
  runner.api.files = {{long_path("corvantix.db"), 0}};
  // Two programs hold the database. Only 4040 runs the app's exe, so only it is marked as a copy;
  // 17 is listed by name and id alone.
  runner.api.held[long_path("corvantix.db")] = {0, {{u"Corvantix", 4040}, {u"Backup", 17}}};
  runner.api.others[17] = {1, 10, 0, u"C:\\Program Files\\Backup\\backup.exe"};
  // Started by hand while the tool ran.
  runner.api.when_tool_runs = [&] { runner.api.others[4040] = {1, 300, 0, std::u16string(APP)}; };
  runner.run();
  EXPECT_NE(
      runner.api.output.find("\nheld by: Corvantix (pid 4040, a copy of the app), Backup (pid 17)\n"
                             "in use by a copy of the app: Sharing violation. (os error 32)\n"),
      std::string::npos)
      << runner.api.output;
}

}  // namespace
}  // namespace fr::runner
