/*
 * Follows a reset from the runner that the app starts, through the copy that takes over, to the
 * restart of the app. The first runner shares its own process handle, starts a copy with the same
 * command line and ends with 0 once the copy's ready has been passed on. The copy checks that
 * handshake, says ready, waits for the first runner and then for the app, runs the tool, writes
 * the report and starts the app again. A plain Runner plays the first role and Runner::copy the
 * second. The order of the recorded calls is the main thing under test, since the tool must not
 * run while the app may still hold its files.
 */
#include <gtest/gtest.h>

#include "runner_fixture.h"

namespace fr::runner {
namespace {

TEST(RunnerHandOff, ReadyInBothModesOnlyOnceTheAppIsHeldThenWaitsForIt) {
  for (const bool by_handle : {false, true}) {
    auto runner =
        Runner::copy((by_handle ? u"--reset --after-handle 136" : u"--reset --after-pid 77") +
                     std::u16string(u" --time-limit 9 --restart ") + quoted(APP) + u" --report " +
                     quoted(REPORT));
    // Process id 0 means that the handle can be waited on but does not tell whose it is.
    runner.api.handles[136] = {HandleKind::other_process, 0};
    runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
    EXPECT_EQ(runner.run(), 0);
    // 1280 is FIRST_RUNNER (0x500) and 136 is the app's handle (0x88) in both modes. Opening the
    // lock and trying out the report file come before ready, so a failure there can still be told
    // to an app that has not yet closed. The report is moved into place before the app starts, so
    // the app finds it complete.
    std::vector<std::string> expected = {"open lock",
                                         "write file",
                                         "create file",
                                         "dispose",
                                         "open old report",
                                         "output ready\n",
                                         "wait 1280",
                                         "exit code 1280",
                                         "wait 136",
                                         "run tool",
                                         "output exit status: 0\n",
                                         "output folder: " + std::string(FOLDER) + "\n",
                                         "output reset completed\n",
                                         "write file",
                                         "keep",
                                         "close file",
                                         "move file",
                                         "start app",
                                         "close 136",
                                         "close file"};
    if (!by_handle) {
      // By id the app has to be opened first, ahead of the lock; a handle passed in needs no such
      // step.
      expected.insert(expected.begin(), "open 77");
    } else {
      // A SYNCHRONIZE-only handle tells neither the app's id nor its exe.
      expected.insert(std::find(expected.begin(), expected.end(), "wait 136") + 1,
                      "output the app's own processes were not waited for: its handle does not "
                      "tell its process\n");
    }
    EXPECT_EQ(runner.api.calls, expected);
    // The limit is given in seconds and passed to the wait in milliseconds: 9 becomes 9000.
    EXPECT_EQ(runner.api.wait_ms, 9000U);
    EXPECT_EQ(runner.api.app_exe, APP);
    // The report's path has a space, so that argument is quoted as a whole; the outcome needs no
    // quotes.
    EXPECT_EQ(runner.api.app_line,
              quoted(APP) + u" --factory-reset-outcome=completed " +
                  quote_argument(u"--factory-reset-report=" + std::u16string(REPORT)));
    // A SYNCHRONIZE-only handle does not tell its process id.
    EXPECT_EQ(report_keys(runner.report()).count("app process id"), by_handle ? 0U : 1U);
  }
}

TEST(RunnerHandOff, NeverRunsTheToolNorStartsTheAppWhileTheAppMayRun) {
  struct Case {
    std::u16string_view options;
    OpenedProcess opened;
    WaitResult waited;
    Outcome outcome;
    // The complete output. Whether it begins with ready tells the app if it may close: after a
    // failed open it may not, while a failed wait is noticed only after ready.
    std::string lines;
    std::string message;
    std::string error_code;
  };
  const Case cases[] = {
      // No "ready" and no report: the app reads this line instead and stays.
      {u"--after-pid 77",
       {0, 87},
       {},
       Outcome::not_started,
       "not started: cannot open the app's process: " + os_text(87) + "\n",
       "cannot open the app's process: " + os_text(87),
       "87"},
      {u"--after-pid 77 --time-limit 3",
       {0x88, 0},
       {WaitEnd::timed_out, 0},
       Outcome::app_still_running,
       "ready\napp still running: it did not end within 3 s; the reset was not started\n",
       "the app did not end within 3 s; the reset was not started",
       ""},
      {u"--after-handle 92",
       {},
       {WaitEnd::failed, 6},
       Outcome::not_started,
       "ready\nnot started: cannot wait for the app: " + os_text(6) + "\n",
       "cannot wait for the app: " + os_text(6),
       "6"},
  };
  for (const Case& c : cases) {
    auto runner = Runner::copy(u"--reset " + std::u16string(c.options) + u" --restart " +
                               quoted(APP) + u" --report " + quoted(REPORT));
    // Handle 92 is valid and can be inherited, so the third case gets as far as the wait, which
    // then fails with code 6.
    runner.api.handles[92] = {HandleKind::other_process, 0};
    runner.api.opened = c.opened;
    runner.api.waited = c.waited;
    EXPECT_EQ(runner.run(), exit_status(c.outcome));
    EXPECT_EQ(runner.api.output, c.lines);
    EXPECT_FALSE(runner.ran("run tool") || runner.ran("start app"));
    // The app could not be opened, so the run ended before ready and before a report file was
    // made; the checks on the report do not apply.
    if (c.opened.error != 0) {
      EXPECT_TRUE(runner.api.written.empty()) << "a refusal writes no report";
      EXPECT_FALSE(runner.ran("create file"));
      continue;
    }
    auto keys = report_keys(runner.report());
    EXPECT_EQ(keys["outcome"], outcome_word(c.outcome));
    EXPECT_EQ(keys["message"], c.message);
    EXPECT_EQ(keys["error code"], c.error_code);
    // The app's handle is closed once, whether the runner opened it itself (0x88) or was handed it
    // (92).
    EXPECT_EQ(
        runner.api.closed.size(),
        c.opened.handle != 0 || c.options.find(u"handle") != std::u16string_view::npos ? 1U : 0U);
  }
  // The loop compares with exit_status() itself, so this line pins the number that callers see.
  EXPECT_EQ(exit_status(Outcome::app_still_running), 4);
}

TEST(RunnerHandOff, AFileHeldAfterTheAppEndedIsAnotherProgramsAndTheAppLearnsWhy) {
  auto runner = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP) + u" --report " +
                             quoted(REPORT));
  // The line break inside the message stays in the output and in the quoted standard error. In the
  // report's key lines its two characters become two spaces, which keeps the value on one line.
  const std::string message = "Sharing\r\nviolation. (os error 32)";
  runner.api.tool = {0, false, 101, failure(message)};
  runner.api.files = {{long_path("corvantix.db"), 0}};
  runner.api.now = {2027, 12, 31, 23, 59, 58};
  // The runner ends with 1 for a failed reset; the tool's own 101 appears only in the text.
  EXPECT_EQ(runner.run(), 1);
  // These lines are expected twice: in the output after ready, and at the end of the report, where
  // ready is left out.
  const std::string lines = "exit status: 101\nfolder: " + std::string(FOLDER) +
                            "\nstopped at: corvantix.db\nin use by another program: " + message +
                            "\n";
  EXPECT_EQ(runner.api.output, "ready\n" + lines);
  // The keys of old in their order, then those added after them.
  EXPECT_EQ(runner.report(), "outcome: failed\nexit status: 101\nfolder: " + std::string(FOLDER) +
                                 "\nstopped at: corvantix.db\nmessage: Sharing  violation. (os "
                                 "error 32)\nformat: 1\nrunner version: " FR_VERSION_TEXT
                                 "\napp process id: 77\nstarted: 2027-12-31T23:59:58Z\nended: "
                                 "2027-12-31T23:59:58Z\nerror code: 32\nattempts: 13\n\n"
                                 "--- standard error of factory_reset.exe\n" +
                                 failure(message) + "\n--- start_factory_reset.exe\n" + lines);
  EXPECT_EQ(runner.api.app_line, quoted(APP) +
                                     u" --factory-reset-outcome=failed "
                                     u"\"--factory-reset-report=" +
                                     std::u16string(REPORT) + u"\"");
}

TEST(RunnerHandOver, TheFirstRunnerEndsOnceItsCopyHoldsTheApp) {
  const std::string copy_failed = "cannot start a copy outside the app's job: ";
  struct Case {
    std::string name;
    std::u16string_view options;
    bool job;
    // The handle to its own process that the first runner passes to the copy, or the error of
    // making it.
    OpenedProcess shared;
    // The answers to the attempts at starting a copy, in order: the error, whether the copy said
    // ready, whether that reached the app, and the copy's exit status.
    std::vector<CopyRun> copies;
    int status;
    // One entry for each attempt, true when it asked to break away from the job.
    std::vector<bool> breakaway;
    std::string output;
  };
  // Only a refused breakaway (access denied) leads to a second attempt, this time inside the job;
  // error 1359 ends the run at once. A ready that never reached the app gives 2 and not 0, and the
  // copy takes anything but 0 as a sign to stop.
  const Case cases[] = {
      {"ready passed on: 0 at once",
       u"--after-pid 77",
       true,
       {0x500, 0},
       {{0, true, true, 0}},
       0,
       {true},
       ""},
      {"outside any job too",
       u"--after-handle 136",
       false,
       {0x500, 0},
       {{0, true, true, 0}},
       0,
       {true},
       ""},
      {"a ready that did not reach the app",
       u"--after-pid 77",
       true,
       {0x500, 0},
       {{0, true, false, 0}},
       2,
       {true},
       ""},
      {"the copy's refusal and status passed on",
       u"--after-pid 77",
       true,
       {0x500, 0},
       {{0, false, false, 65}},
       65,
       {true},
       ""},
      {"breakaway refused: the copy in the job",
       u"--after-pid 77",
       true,
       {0x500, 0},
       {{WIN32_ERROR_ACCESS_DENIED, false, false, 0}, {0, true, true, 0}},
       0,
       {true, false},
       ""},
      {"the copy could not be started",
       u"--after-pid 77",
       true,
       {0x500, 0},
       {{1359, false, false, 0}},
       JOB_STATUS,
       {true},
       copy_failed + os_text(1359) + "\n"},
      {"its own process cannot be shared",
       u"--after-pid 77",
       true,
       {0, 6},
       {},
       JOB_STATUS,
       {},
       copy_failed + os_text(6) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built without the mark, so this is the runner that the app itself starts.
    Runner runner(u"--reset " + std::u16string(c.options) + u" --restart " + quoted(APP) +
                  u" --report " + quoted(REPORT));
    runner.api.job = c.job;
    runner.api.shared = c.shared;
    runner.api.copies = c.copies;
    runner.api.handles[136] = {HandleKind::other_process, 0};
    EXPECT_EQ(runner.run(), c.status);
    EXPECT_EQ(runner.api.copy_breakaway, c.breakaway);
    EXPECT_EQ(runner.api.output, c.output);
    // The app's process is neither opened nor waited on here, and no file is touched.
    EXPECT_FALSE(runner.ran("open 77") || runner.ran("wait 136") || runner.ran("create file") ||
                 runner.ran("open old report"));
    // When the own process could not be shared, no copy was tried and there is nothing to check
    // about it.
    if (!c.breakaway.empty()) {
      EXPECT_EQ(runner.api.copy_line, runner.api.line) << "the same line";
      // The copy is told the number of the inherited handle, by which it can check who started it
      // and wait for that process.
      EXPECT_EQ(runner.api.copy_mark, 0x500U);
      // The app's handle is passed on only if the app gave one. With --after-pid the copy opens
      // the process itself.
      std::vector<ProcessHandle> inherited = {0x500};
      if (c.options.find(u"handle") != std::u16string_view::npos) {
        inherited.push_back(136);
      }
      EXPECT_EQ(runner.api.copy_inherited, inherited);
      // Only the shared handle to its own process is closed here; 136 is not.
      EXPECT_EQ(runner.api.closed, std::vector<ProcessHandle>{0x500});
    }
  }
  // In place it never hands over: the app's own time limit must still reach it.
  Runner in_place(u"--reset --report " + quoted(REPORT));
  // Without --after-pid or --after-handle the reset runs in this process, so even inside a job
  // neither sharing nor the job's limits may be asked for.
  in_place.api.job = true;
  in_place.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  EXPECT_EQ(in_place.run(), 0);
  EXPECT_FALSE(in_place.ran("share own process") || in_place.ran("job limits"));
}

TEST(RunnerHandOver, TheCopyGoesAheadOnlyWhenTheFirstEndedWithZeroOutsideAKillingJob) {
  const std::string kill_line =
      "in a job that ends it with the app: start start_factory_reset.exe outside the job "
      "(CREATE_BREAKAWAY_FROM_JOB; in Node, detached: true)\n";
  // The only limit that matters here: such a job ends its processes when its last handle closes,
  // which would take the copy down together with the app.
  constexpr std::uint32_t KILL = WIN32_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // libuv's flags: BREAKAWAY_OK, SILENT_BREAKAWAY_OK, DIE_ON_UNHANDLED_EXCEPTION,
  // KILL_ON_JOB_CLOSE.
  constexpr std::uint32_t LIBUV = 0x800 | 0x1000 | 0x400 | KILL;
  struct Case {
    std::string name;
    bool job;
    // An error code, then the limit flags. With error 6 the flags are unknown, and the copy
    // refuses as it does for a job that kills.
    JobLimits limits;
    // The exit code of the first runner as the copy sees it; anything but 0 means that the app may
    // not have received ready.
    std::uint32_t first_status;
    int status;
    std::string output;
    bool ran;
  };
  // The job refusals come before ready, so their line stands alone in the output. A killed first
  // runner is noticed only afterwards: ready is already written, the tool does not run and the
  // status is 2.
  const Case cases[] = {
      {"outside any job", false, {}, 0, 0, "", true},
      {"in a job that lets it live", true, {0, 0x800}, 0, 0, "", true},
      {"in a job that kills", true, {0, LIBUV}, 0, JOB_STATUS, kill_line, false},
      {"in a job whose limits cannot be read",
       true,
       {6, 0},
       0,
       JOB_STATUS,
       "in a job whose limits cannot be read (" + os_text(6) +
           "): start start_factory_reset.exe outside the job (CREATE_BREAKAWAY_FROM_JOB; in "
           "Node, detached: true)\n",
       false},
      // Killed by the app's time limit, or "ready" cut off: the app waits for nothing.
      {"the first runner killed", false, {}, 1, 2, "ready\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP) + u" --report " +
                               quoted(REPORT));
    const std::u16string report(LONG_REPORT);
    // A report from an earlier run is put in place, so the test can tell a replaced report from
    // one left alone.
    runner.api.written[report] = "outcome: failed\n";
    runner.api.job = c.job;
    runner.api.limits = c.limits;
    runner.api.exit_codes[FIRST_RUNNER] = c.first_status;
    runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
    EXPECT_EQ(runner.run(), c.status);
    // A copy must not start another copy, whatever job it is in.
    EXPECT_FALSE(runner.ran("share own process") || runner.ran("copy"));
    EXPECT_EQ(runner.ran("run tool"), c.ran);
    EXPECT_EQ(runner.ran("start app"), c.ran);
    if (c.ran) {
      EXPECT_TRUE(runner.report().starts_with("outcome: completed\n"));
      // Looked up only where the run went ahead, so that the call right after ready can be
      // checked.
      const auto ready =
          std::find(runner.api.calls.begin(), runner.api.calls.end(), "output ready\n");
      EXPECT_EQ(*(ready + 1), "wait 1280") << "the first runner waited for before anything goes";
    } else {
      EXPECT_EQ(runner.api.output, c.output);
      EXPECT_EQ(runner.report(), "outcome: failed\n") << "the old report stays";
      EXPECT_FALSE(runner.ran("remove old report"));
    }
  }
}

TEST(RunnerHandOver, AMarkWithoutTheHandshakeIsRefusedAndStartsNoCopy) {
  struct Case {
    std::string name;
    // The handle of the first runner as decimal text: 1280 is 0x500.
    std::u16string mark;
    // What the handle turns out to be. A valid one is another process with id 1200, the runner's
    // parent.
    HandleCheck first;
    std::u16string image;
  };
  const std::u16string self = u"C:\\Program Files\\Corvantix\\start_factory_reset.exe";
  // Each case spoils one part of the handshake and leaves the others valid. An empty mark is
  // refused too: taking it for no mark at all would make this process act as a first runner and
  // start a copy of its own.
  const Case cases[] = {
      {"not the process that started it", u"1280", {HandleKind::other_process, 55}, self},
      {"another exe",
       u"1280",
       {HandleKind::other_process, 1200},
       u"C:\\Program Files\\Corvantix\\corvantix.exe"},
      {"no process", u"1280", {HandleKind::not_a_process, 0}, self},
      {"no number", u"12x", {HandleKind::other_process, 1200}, self},
      {"empty", u"", {HandleKind::other_process, 1200}, self},
      {"longer than any handle", std::u16string(40, u'1'), {HandleKind::other_process, 1200}, self},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not made with Runner::copy, which would fill in a valid handshake.
    Runner runner(u"--reset --after-pid 77 --restart " + quoted(APP));
    runner.api.mark = c.mark;
    runner.api.handles[FIRST_RUNNER] = c.first;
    runner.api.images[FIRST_RUNNER] = c.image;
    // The two programs have different identities, 99 and 98, so the second case fails on the exe
    // although the process id is right.
    runner.api.identities[self] = {0, 7, 99};
    runner.api.identities[u"C:\\Program Files\\Corvantix\\corvantix.exe"] = {0, 7, 98};
    EXPECT_EQ(runner.run(), USAGE_STATUS);
    EXPECT_EQ(runner.api.output,
              "bad usage: the runner's copy was started without its handshake\n");
    // The refusal comes before the app's process is touched.
    EXPECT_FALSE(runner.ran("copy") || runner.ran("open 77"));
  }
}

TEST(RunnerHandOver, TheFirstRunnerIsStartedByTheAppWithAPipe) {
  struct Case {
    std::string name;
    std::u16string parent_image;
    // The runner itself was created between 50 and 600. A parent created at 600 is younger than
    // its supposed child, so it is not the process that started it.
    std::uint64_t parent_created;
    bool pipe;
    std::string line;  // the refusal; empty: it starts its copy
    // How the app is named. In two cases the app is the parent, process 1200, and a shell is then
    // accepted.
    std::u16string app = u"--after-pid 77";
    std::optional<std::u16string> comspec = std::nullopt;
  };
  const auto through = [](std::string_view exe) {
    return "bad usage: started through " + std::string(exe) +
           " (pid 1200), not by the app: start start_factory_reset.exe directly";
  };
  const std::string no_pipe =
      "bad usage: standard output is not a pipe: the app must read ready from a pipe";
  // Names of shells match in any case, and the message keeps the spelling of the path. The last
  // case has both faults and reports the shell, so that check comes before the one for the pipe.
  const Case cases[] = {
      {"the app itself", u"C:\\Program Files\\Corvantix\\corvantix.exe", 50, true, ""},
      {"cmd.exe", u"C:\\Windows\\system32\\cmd.exe", 50, true, through("cmd.exe")},
      {"PowerShell", u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\PowerShell.exe", 50, true,
       through("PowerShell.exe")},
      {"pwsh", u"C:\\Program Files\\PowerShell\\7\\pwsh.exe", 50, true, through("pwsh.exe")},
      {"the interpreter COMSPEC names", u"C:\\Shells\\tcc.exe", 50, true, through("tcc.exe"),
       u"--after-pid 77", u"C:\\Shells\\tcc.exe"},
      // A PowerShell script that is the app starts it itself.
      {"a shell that is the app", u"C:\\Windows\\system32\\pwsh.exe", 50, true, "",
       u"--after-pid 1200"},
      {"a shell that is the app, by its handle", u"C:\\Windows\\system32\\pwsh.exe", 50, true, "",
       u"--after-handle 136"},
      // Created after the runner: its id was reused once the real parent ended.
      {"a reused id", u"C:\\Windows\\system32\\cmd.exe", 600, true, ""},
      {"no pipe: NUL, a console or a file", u"C:\\Windows\\explorer.exe", 50, false, no_pipe},
      {"a shell and no pipe", u"C:\\Windows\\system32\\cmd.exe", 50, false, through("cmd.exe")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner(u"--reset " + c.app + u" --restart " + quoted(APP));
    // Only the case with --after-handle uses this; it makes the handle name the parent as the app.
    runner.api.handles[136] = {HandleKind::other_process, 1200};
    runner.api.others[1200] = {4, c.parent_created, 0, c.parent_image};
    runner.api.output_pipe = c.pipe;
    if (c.comspec) {
      runner.api.environment[u"COMSPEC"] = *c.comspec;
      // The interpreter and the parent get one identity, so they match as files. It is stored
      // under the long form of the path, the name the lookup goes by.
      runner.api.identities[long_form(*c.comspec)] = {0, 7, 66};
      runner.api.identities[c.parent_image] = {0, 7, 66};
    }
    // One successful copy is at hand, so a case without a refusal ends with 0.
    runner.api.copies = {{0, true, true, 0}};
    const int status = runner.run();
    if (c.line.empty()) {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(runner.ran("copy"));
      continue;
    }
    EXPECT_EQ(status, USAGE_STATUS);
    EXPECT_EQ(runner.api.output, c.line + "\n");
    // The app reads one line from standard output; the usage text goes to standard error.
    EXPECT_TRUE(runner.api.error.ends_with(USAGE_TEXT));
    EXPECT_FALSE(runner.ran("copy") || runner.ran("share own process"));
  }
  // In place, run by hand from a console: neither is asked.
  Runner by_hand(u"-n");
  // The parent is a shell and there is no pipe, which would both be refused for a hand-off, yet
  // the dry run in place succeeds.
  by_hand.api.others[1200] = {4, 50, 0, u"C:\\Windows\\system32\\cmd.exe"};
  by_hand.api.output_pipe = false;
  by_hand.api.tool = {0, false, 0, folder_line() + std::string(DRY_RUN_NOTICE) + "\n"};
  EXPECT_EQ(by_hand.run(), 0);
  // Nor by the copy, which the first runner started with pipes of its own.
  auto copy = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP));
  // The copy's parent is listed as a shell here, and the copy still goes ahead: it is checked by
  // its handshake instead.
  copy.api.others[1200] = {4, 50, 0, u"C:\\Windows\\system32\\cmd.exe"};
  copy.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  EXPECT_EQ(copy.run(), 0);
}

}  // namespace
}  // namespace fr::runner
