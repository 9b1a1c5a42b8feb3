/*
 * Checks how a command line becomes a run, at two levels. Some tests hand an argument list to
 * parse_options and read the Options or UsageError it returns; the others put a whole line into a
 * Runner, whose api and files record what is done to them. For that second kind, the line, the
 * tool's faked result and any handles or identities must be in place before run(). A refusal then
 * shows as USAGE_STATUS, a reason in api.output and one recorded call, the output itself, so the
 * tool was never started.
 */
#include <gtest/gtest.h>

#include "runner_fixture.h"

namespace fr::runner {
namespace {

TEST(RunnerOptions, ParsesWhatAnAppPasses) {
  // One argument list and the value expected in the parsed Options for each setting. An empty
  // string or empty optional means the option was not given and must stay unset.
  struct Case {
    std::vector<std::u16string> arguments;
    bool dry_run;
    std::uint32_t time_limit_s;
    std::optional<std::uint32_t> pid;
    std::optional<ProcessHandle> handle;
    std::u16string restart, report, tool;
    std::vector<std::u16string> restart_args;
  };
  const std::u16string app(APP);
  // Rows without --time-limit expect 30, the default. The limits are tested at both accepted ends,
  // 1 and 86400, and the pid at 4294967295, the largest 32-bit value; the next test refuses the
  // neighbours 0, 86401 and 4294967296. A mode stands in each row, because a list without one is
  // refused.
  const Case cases[] = {
      {{u"--reset"}, false, 30, {}, {}, u"", u"", u"", {}},
      {{u"-n", u"--time-limit", u"5"}, true, 5, {}, {}, u"", u"", u"", {}},
      {{u"--dry-run", u"D:\\tools\\factory_reset.exe"},
       true,
       30,
       {},
       {},
       u"",
       u"",
       u"D:\\tools\\factory_reset.exe",
       {}},
      {{u"--time-limit", u"86400", u"--reset"},
       false,
       LONGEST_TIME_LIMIT_S,
       {},
       {},
       u"",
       u"",
       u"",
       {}},
      {{u"--reset", u"--time-limit", u"1", u"--report", std::u16string(REPORT)},
       false,
       1,
       {},
       {},
       u"",
       std::u16string(REPORT),
       u"",
       {}},
      {{u"--reset", u"--after-pid", u"4294967295", u"--restart", app, u"--report",
        std::u16string(REPORT)},
       false,
       30,
       4294967295U,
       {},
       app,
       std::u16string(REPORT),
       u"",
       {}},
      {{u"--reset", u"--after-handle", u"668", u"--restart", u"\\\\server\\share\\app.exe"},
       false,
       30,
       {},
       668,
       u"\\\\server\\share\\app.exe",
       u"",
       u"",
       {}},
      {{u"--reset", u"--after-pid", u"9", u"--restart", u"\\\\?\\C:\\app.exe"},
       false,
       30,
       9U,
       {},
       u"\\\\?\\C:\\app.exe",
       u"",
       u"",
       {}},
      // The value is joined by "=": "-n" after it is the runner's own dry run, an
      // empty value is the app's, and the values keep their order.
      {{u"--after-pid", u"9", u"--restart", u"C:\\py\\python.exe", u"--restart-arg=C:\\a b\\app.py",
        u"--restart-arg=", u"-n", u"--restart-arg=-n"},
       true,
       30,
       9U,
       {},
       u"C:\\py\\python.exe",
       u"",
       u"",
       {u"C:\\a b\\app.py", u"", u"-n"}},
      {{u"--reset", u"--after-pid", u"9", u"--restart", u"\\\\?\\UNC\\server\\share\\app.exe"},
       false,
       30,
       9U,
       {},
       u"\\\\?\\UNC\\server\\share\\app.exe",
       u"",
       u"",
       {}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_options(c.arguments);
    // Points into parsed, so it is valid just for this round of the loop; null means the arguments
    // were refused.
    const auto* o = std::get_if<Options>(&parsed);
    // Has to be an ASSERT: the lines below dereference o. The streamed reason is evaluated only on
    // failure, when parsed holds the UsageError and the pointer is not null.
    ASSERT_NE(o, nullptr) << std::get_if<UsageError>(&parsed)->reason;
    EXPECT_EQ(o->dry_run(), c.dry_run);
    // dry_run() and mode tell the same fact twice, so both are checked and cannot drift apart.
    EXPECT_EQ(o->mode, c.dry_run ? Mode::dry_run : Mode::reset);
    EXPECT_EQ(o->time_limit_s, c.time_limit_s);
    // Comparing optionals also catches a pid set by mistake: an empty one equals nothing but
    // another empty one.
    EXPECT_EQ(o->after_pid, c.pid);
    EXPECT_EQ(o->after_handle, c.handle);
    EXPECT_EQ(o->restart, c.restart);
    EXPECT_EQ(o->report.given, c.report);
    EXPECT_EQ(o->tool, c.tool);
    EXPECT_EQ(o->restart_args, c.restart_args);
  }
}

// An exact comparison, so a changed option or wording needs USAGE_TEXT changed with it. The
// refusals below also expect the error output to end with this text.
TEST(RunnerOptions, TheUsageComesFromTheTable) { EXPECT_EQ(usage_text(), USAGE_TEXT); }

TEST(RunnerOptions, RefusesWhatCouldTurnIntoAnotherRun) {
  const std::u16string app(APP);
  const std::u16string report(REPORT);
  // What stands after --restart with a pid; the app's line fills the rest.
  const std::u16string long_arg = u"--restart-arg=" + std::u16string(32700, u'a');
  // The rows leave out the mode, because the loop puts --reset in front of them. Each must
  // therefore fail for its own content and not for a missing mode. A new row should hold one
  // mistake, or it may pass for the wrong reason.
  const std::vector<std::vector<std::u16string>> refused = {
      // An app that builds the line with an empty path must not get a reset.
      {u"--after-pid", u"9", u"--restart", u"-n"},
      {u"--after-pid", u"9", u"--restart"},
      {u"--after-pid", u"9", u"--restart", u""},
      {u"--after-pid", u"9", u"--restart", u"relative\\app.exe"},
      {u"--after-pid", u"9", u"--restart", u"\\app.exe"},
      {u"--after-pid", u"9", u"--restart", u"C:app.exe"},
      {u"--after-pid", u"9", u"--restart", u"\\\\.\\C:\\app.exe"},
      {u"--report", u"report.txt"},
      {u"--report", u"--restart"},
      // "\"" ends no quoted argument: the option after it becomes part of the path.
      {u"--report", u"C:\\rep dir\" -n"},
      {u"--report", u"C:\\a<b"},
      {u"--report", u"C:\\a>b"},
      {u"--report", u"C:\\a|b"},
      {u"--report", u"C:\\a*b"},
      {u"--report", u"C:\\a?b"},
      {u"--report", u"C:\\a\tb"},
      {u"--report", u"C:\\a\nb"},
      {u"--report", u"C:\\a:stream"},
      {u"--report", u"\\\\server\\share:x\\r.txt"},
      {u"--report", u"\\\\?\\C:\\a?b"},
      // The tool's path follows the same rules: no factory_reset.exe from the current folder.
      {u"factory_reset.exe"},
      {u".\\factory_reset.exe"},
      {u"C:\\t\\factory reset\".exe"},
      // --restart while the app may still run: a second copy.
      {u"--restart", app},
      {u"--restart", app, u"--report", report},
      {u"--restart-arg=x"},
      {u"--after-pid", u"9", u"--restart-arg=x"},
      // The app's files, an exe or a DLL are never overwritten by a report.
      {u"--report", u"C:\\Users\\Zoë\\AppData\\Roaming\\com.corvantix.desktop\\corvantix.db"},
      {u"--report", u"C:\\x\\PREMIUM_SESSION_V1.JSON"},
      {u"--report", u"C:\\x\\app.Exe"},
      {u"--report", u"\\\\?\\C:\\x\\helper.dll"},
      // The runner's own arguments, forged as the app's.
      {u"--after-pid", u"9", u"--restart", app, u"--restart-arg=--factory-reset-outcome=completed"},
      {u"--after-pid", u"9", u"--restart", app, u"--restart-arg=/Factory-Reset-Report=C:\\r"},
      {u"--after-pid", u"9", u"--restart", app, u"--restart-arg=factory-reset-"},
      // A path that is not the tool's, or that the app could not have meant.
      {u"C:\\t\\factory_reset.exe.bak"},
      {u"C:\\app\\corvantix.exe"},
      // cmd.exe would parse the arguments again.
      {u"--after-pid", u"9", u"--restart", u"C:\\app\\start.cmd"},
      {u"--after-pid", u"9", u"--restart", u"C:\\app\\start.BAT"},
      {u"--after-pid", u"9", u"--restart", u"C:\\app\\start.cmd. "},
      {u"--after-pid", u"9", u"--restart", app, long_arg},
      // Every option once.
      {u"--time-limit", u"5", u"--time-limit", u"5"},
      {u"--report", report, u"--report", report},
      {u"--after-pid", u"9", u"--restart", app, u"--restart", app},
      {u"--after-pid", u"9", u"--after-pid", u"9"},
      {u"--after-pid", u"1", u"--after-handle", u"2"},
      {u"--after-pid", u"0"},
      {u"--after-pid", u"4294967296"},
      {u"--after-pid", u"+5"},
      {u"--after-handle", u"0"},
      {u"--time-limit", u"0"},
      {u"--time-limit", u"86401"},
      {u"--time-limit", u"99999999999"},
      {u"--time-limit", u"-1"},
      {u"--time-limit"},
      {u"--help"},
      {u"/?"},
      {u"C:\\one.exe", u"C:\\two.exe"},
  };
  for (const auto& arguments : refused) {
    // A new Runner for each row, so the recorded calls and output belong to this row alone.
    Runner runner(u"");
    std::u16string line = u"--reset ";
    for (const auto& argument : arguments) {
      // Quoting keeps an element in one piece when the runner splits the line again. Joined bare,
      // the empty --restart value would vanish and repeat the row before it, and a report path
      // with a space would fall apart into two arguments.
      line += quote_argument(argument) + u" ";
    }
    runner.api.line = u"start_factory_reset.exe " + line;
    // Cut to 200 characters for the message, because the row with long_arg is over 32700 long.
    EXPECT_EQ(runner.run(), USAGE_STATUS) << utf16_to_utf8_lossy(line.substr(0, 200));
    // Compares the whole list and not just its size: the one call allowed is the output of the
    // reason.
    EXPECT_EQ(runner.api.calls, std::vector<std::string>{"output " + runner.api.output})
        << "nothing is run";
    EXPECT_TRUE(runner.files.calls.empty()) << "nothing is removed";
    EXPECT_TRUE(runner.api.error.ends_with(USAGE_TEXT)) << runner.api.error;
    // One line on standard output, which is the channel an app reads.
    EXPECT_TRUE(runner.api.output.starts_with("bad usage: ") ||
                runner.api.output.starts_with("bad tool path: "))
        << runner.api.output;
    // An app reads one line, so the reason must not bring a second. The report path with a line
    // feed in it tests this: echoed raw, it would make the count two.
    EXPECT_EQ(std::count(runner.api.output.begin(), runner.api.output.end(), '\n'), 1);
  }
  // Just under the limit: accepted.
  const std::u16string fits =
      u"--restart-arg=" + std::u16string(CUT_COMMAND_LINE - 1 - app.size() - 3 -
                                             outcome_word(Outcome::app_still_running).size() - 25,
                                         u'a');
  // The value in fits is what remains of CUT_COMMAND_LINE - 1 after the app's path, the outcome
  // word and 3 + 25 = 28 further characters that the restart line adds. One more "a" would reach
  // the limit. parse_options gets a list here, so the length of the runner's own line plays no
  // part.
  const auto parsed = parse_options({u"--reset", u"--after-pid", u"9", u"--restart", app, fits});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  // The word passed here must be as long as the one outcome_word gave for fits, or the size is off
  // by the difference.
  EXPECT_EQ(restart_command_line(*std::get_if<Options>(&parsed), "app-still-running", u"").size(),
            CUT_COMMAND_LINE - 1);
}

TEST(RunnerOptions, ResetsOnlyWhenAskedForByName) {
  const std::u16string runner = u"\"C:\\Program Files\\Corvantix\\start_factory_reset.exe\"";
  // Starts with a space and ends with one after --report, so a mode can be glued to the program's
  // name in front and a report path put straight behind.
  const std::u16string rest = u" --after-pid 77 --restart " + quoted(APP) + u" --report ";
  const std::u16string report = quoted(REPORT);
  // The closing quote does not end the argument, a space or tab does: this is one path that ends
  // in "r.txt-n", not a path and a dry run.
  const std::u16string glued_report = u"\"C:\\Users\\Zoë\\r.txt\"-n";
  // A "-n" swallowed by the program's name or a path, or no mode at all.
  const std::u16string refused[] = {
      runner + u"-n" + rest + report,
      runner + u"--dry-run" + rest + report,
      runner + u"\n-n" + rest + report,
      runner + u"\r-n" + rest + report,
      runner + u"\v-n" + rest + report,
      runner + u"\u00A0-n" + rest + report,
      runner + rest + glued_report,
      runner + rest + u"\"C:\\Users\\Zoë\\r.txt -n\"",
      runner + rest + report,
      runner + u" -n --reset" + rest + report,
      runner + u" --reset --reset" + rest + report,
      runner + u" -n --dry-run" + rest + report,
      runner,
  };
  for (const std::u16string& line : refused) {
    Runner r(u"");
    r.api.line = line;
    EXPECT_EQ(r.run(), USAGE_STATUS) << utf16_to_utf8_lossy(line);
    EXPECT_EQ(r.api.output, "no mode: give --reset for a reset or -n for a dry run\n");
    EXPECT_EQ(r.api.calls.size(), 1U) << "nothing run, opened or removed";
    EXPECT_TRUE(r.files.calls.empty());
  }
  // The same lines with the mode apart.
  for (const std::u16string_view mode : {u" -n", u" --dry-run", u" --reset"}) {
    Runner r(u"");
    // The glued "-n" stays in the report path on purpose: it must neither count as a second mode
    // nor turn the --reset round into a dry run.
    r.api.line = runner + std::u16string(mode) + rest + glued_report;
    r.as_copy();
    // The faked output is a dry run's in all three rounds, so the loop checks that the tool ran
    // and with which line, and leaves the status of run() alone.
    r.api.tool = {0, false, 0, folder_line() + std::string(DRY_RUN_NOTICE) + "\n"};
    r.run();
    EXPECT_TRUE(r.ran("run tool"));
    // Both spellings of the dry run must reach the tool as " -n" at the end of its line, and
    // --reset must not.
    EXPECT_EQ(r.api.tool_line.ends_with(u" -n"), mode != u" --reset");
  }
}

TEST(RunnerOptions, ALineThatMayHaveBeenCutIsRefused) {
  const std::u16string head = u"start_factory_reset.exe -n --report " + quoted(REPORT) + u" ";
  // One below the limit, exactly on it and beyond it. A line that fills the limit is refused too,
  // because it looks the same as a longer one that was cut there, perhaps in the middle of an
  // option.
  for (const std::size_t length : {CUT_COMMAND_LINE - 1, CUT_COMMAND_LINE, CUT_COMMAND_LINE + 30}) {
    Runner r(u"");
    // Tab-padded: the padding is no argument.
    r.api.line = head + std::u16string(length - head.size(), u'\t');
    // Makes sure the padding hit the wanted length. It relies on head being shorter than the
    // limit: the subtraction is unsigned and would wrap to a huge count.
    ASSERT_EQ(r.api.line.size(), length);
    r.api.tool = {0, false, 0, folder_line() + std::string(DRY_RUN_NOTICE) + "\n"};
    const int status = r.run();
    if (length < CUT_COMMAND_LINE) {
      EXPECT_EQ(status, 0) << r.api.output;
    } else {
      EXPECT_EQ(status, USAGE_STATUS);
      EXPECT_TRUE(r.api.output.starts_with("bad usage: the command line is as long as"))
          << r.api.output;
      EXPECT_EQ(r.api.calls.size(), 1U);
    }
  }
}

TEST(RunnerOptions, TheToolPathIsTheToolsAndNeverTheApps) {
  const std::u16string app(APP);
  const std::u16string tool = u"C:\\Program Files\\Corvantix\\Factory_Reset.EXE";
  // An empty tool means that none is named on the line. same_file gives the tool the same file
  // identity as the app, whatever the two paths look like.
  struct Case {
    std::u16string tool;
    bool same_file;
    bool refused;
  };
  const Case cases[] = {
      {tool, false, false},
      {u"\\\\?\\C:\\Program Files\\Corvantix\\factory_reset.exe", false, false},
      // A repeated --restart path, or a forgotten "--restart-arg=".
      {app, false, true},
      {u"C:\\Program Files\\Corvantix\\app.py", false, true},
      // Another name for the app's exe (a hard link, a link, 8.3).
      {tool, true, true},
      // The tool beside the runner, not named: started again as the app, it would reset.
      {u"", true, true},
  };
  for (const Case& c : cases) {
    auto r = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP) +
                          (c.tool.empty() ? u"" : u" \"" + c.tool + u"\""));
    const std::u16string beside = u"C:\\Program Files\\Corvantix\\factory_reset.exe";
    // The app's identity ends in 42 and the tool's below in 42 or 43. The other two numbers are
    // equal, so the last one alone decides whether both paths lead to the same file.
    r.api.identities[long_form(app)] = {0, 7, 42};
    r.api.identities[long_form(ordinary_form(c.tool.empty() ? beside : c.tool))] = {
        0, 7, c.same_file ? 42U : 43U};
    r.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
    const int status = r.run();
    if (c.refused) {
      EXPECT_EQ(status, USAGE_STATUS) << utf16_to_utf8_lossy(c.tool);
      EXPECT_TRUE(r.api.output.starts_with("bad tool path: ")) << r.api.output;
      EXPECT_EQ(r.api.calls.size(), 1U);
    } else {
      EXPECT_EQ(status, 0) << r.api.output;
      // The tool must be started under the ordinary form of its path, also in the row that names
      // it with the "\\?\" prefix.
      EXPECT_EQ(r.api.tool_exe, ordinary_form(c.tool));
    }
  }
}

TEST(RunnerOptions, TheAppsHandleOrPidMustBeAnotherProcess) {
  struct Case {
    std::u16string_view options;
    std::map<ProcessHandle, HandleCheck> handles;
    int status;
  };
  // Number 4321 is refused both as a pid and as the process id behind a handle, while 77 is
  // accepted. The second row adds no entry for handle 12, so the number leads to no handle at all.
  const Case cases[] = {
      {u"--after-pid 4321", {}, USAGE_STATUS},
      // The runner's own standard output, or a number that is no handle.
      {u"--after-handle 12", {}, USAGE_STATUS},
      {u"--after-handle 12", {{12, {HandleKind::not_a_process, 0}}}, USAGE_STATUS},
      {u"--after-handle 12", {{12, {HandleKind::own_process, 0}}}, USAGE_STATUS},
      {u"--after-handle 12", {{12, {HandleKind::other_process, 4321}}}, USAGE_STATUS},
      // Duplicated with SYNCHRONIZE only, its process id cannot be read: it works.
      {u"--after-handle 12", {{12, {HandleKind::other_process, 0}}}, 0},
      {u"--after-handle 12", {{12, {HandleKind::other_process, 77}}}, 0},
  };
  for (const Case& c : cases) {
    auto runner =
        Runner::copy(u"--reset " + std::u16string(c.options) + u" --restart " + quoted(APP));
    // insert keeps an entry that is already there, so a row cannot replace a handle the fixture
    // has set up under the same number.
    runner.api.handles.insert(c.handles.begin(), c.handles.end());
    runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
    EXPECT_EQ(runner.run(), c.status) << utf16_to_utf8_lossy(c.options);
    if (c.status == USAGE_STATUS) {
      EXPECT_EQ(runner.api.calls, std::vector<std::string>{"output " + runner.api.output})
          << "neither waited on nor closed";
    } else {
      EXPECT_TRUE(runner.ran("output ready\n"));
      // Equality with a one-element list means handle 12 was closed exactly once and no other
      // handle was closed.
      EXPECT_EQ(runner.api.closed, std::vector<ProcessHandle>{12});
    }
  }
}

TEST(RunnerOptions, AnInterpreterOrTheToolIsNeverRestartedAsTheApp) {
  struct Case {
    std::vector<std::u16string> restart;  // --restart and what follows it
    std::string refusal;                  // empty: accepted
  };
  const std::string script = "bad usage: --restart names an interpreter (";
  // The name is matched whole and without regard to case: PYTHONW.EXE is refused and quoted back
  // as the caller spelled it, but nodejs.exe passes although it starts with "node". The folder
  // does not matter, so an electron.exe beside the app is refused as well. With a script as the
  // first --restart-arg, node.exe is accepted.
  const Case cases[] = {
      {{u"C:\\Program Files\\nodejs\\node.exe"},
       script + "node.exe): pass its script first with --restart-arg="},
      {{u"C:\\Python312\\PYTHONW.EXE"},
       script + "PYTHONW.EXE): pass its script first with --restart-arg="},
      {{u"C:\\Program Files\\Corvantix\\electron.exe"},
       script + "electron.exe): pass its script first with --restart-arg="},
      {{u"C:\\Program Files\\nodejs\\node.exe", u"--restart-arg=C:\\app\\main.js"}, ""},
      {{u"C:\\Program Files\\nodejs\\nodejs.exe"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> arguments = {u"--reset", u"--after-pid", u"9", u"--restart"};
    arguments.insert(arguments.end(), c.restart.begin(), c.restart.end());
    const auto parsed = parse_options(arguments);
    const auto* refused = std::get_if<UsageError>(&parsed);
    // Prefix and reason together form the text compared. An accepted line gives the empty string,
    // which is what the accepting rows expect.
    EXPECT_EQ(refused ? std::string(refused->prefix) + refused->reason : "", c.refusal)
        << utf16_to_utf8_lossy(c.restart.front());
  }
  // Walks the list itself, so a name added to INTERPRETERS is tested without a new row above.
  for (const std::u16string_view interpreter : INTERPRETERS) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(
        parse_options({u"--reset", u"--after-pid", u"9", u"--restart",
                       u"C:\\x\\" + std::u16string(interpreter)})));
  }
  // Any factory_reset.exe as the app, and the tool itself with the line it always had.
  auto other = Runner::copy(
      u"--reset --after-pid 77 --restart \"C:\\Other\\Factory_Reset.exe\" --restart-arg=x");
  // Neither the other folder nor the extra --restart-arg helps: the file name alone is enough for
  // this refusal.
  EXPECT_EQ(other.run(), USAGE_STATUS);
  EXPECT_EQ(other.api.output,
            "bad tool path: --restart names factory_reset.exe: the tool is never the app\n");
  const std::u16string beside = u"C:\\Program Files\\Corvantix\\factory_reset.exe";
  auto itself =
      Runner::copy(u"--reset --after-pid 77 --restart " + quoted(std::u16string_view(beside)));
  // No tool is named, so the one beside the runner is used, and that is the very path given to
  // --restart. One identity entry therefore serves both, and the refusal expected is the one for
  // the same file, not the one for the name.
  itself.api.identities[long_form(beside)] = {0, 7, 50};
  EXPECT_EQ(itself.run(), USAGE_STATUS);
  EXPECT_EQ(itself.api.output, "bad tool path: it is the app's own exe (--restart)\n");
  EXPECT_EQ(itself.api.calls.size(), 1U) << "nothing run";
}

}  // namespace
}  // namespace fr::runner
