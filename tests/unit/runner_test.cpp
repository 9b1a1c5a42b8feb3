/*
 * Runs the reset runner against in-memory fakes and compares its status, standard output, report
 * and ordered call log with what a situation calls for. A test makes a Runner from a command line,
 * sets files, processes, errors and tool results on api, calls run() and then reads the fakes, so
 * the setup has to be complete before run(). Runner::copy stands for the second process of a
 * hand-off, which holds the app, says "ready", waits, runs the tool and starts the app again.
 * Parsing, path rules, quoting and report text are also tested by direct calls.
 */
#include "bin/start_factory_reset/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include <string>
#include <string_view>
#include <vector>

#include "bin/factory_reset/tool_lines.h"
#include "bin/start_factory_reset/app_command_line.h"
#include "bin/start_factory_reset/options.h"
#include "bin/start_factory_reset/outcome.h"
#include "bin/start_factory_reset/path_rules.h"
#include "bin/start_factory_reset/report_file.h"
#include "bin/start_factory_reset/reset_lock.h"
#include "bin/start_factory_reset/tool_output.h"
#include "failure_report/quote_escaped.h"
#include "fakes/fake_os_file_api.h"
#include "fakes/fake_runner_api.h"
#include "reset/reset.h"
#include "unicode/utf.h"
#include "version/version.h"

namespace fr::runner {
namespace {

using namespace std::string_literals;

// The space in this path makes quoting matter wherever it goes into a command line, and REPORT
// adds a letter outside ASCII, so a wrong conversion between UTF-8 and UTF-16 shows up too.
constexpr std::u16string_view APP = u"C:\\Program Files\\Corvantix\\corvantix.exe";
constexpr std::u16string_view REPORT = u"C:\\Users\\Zoë\\reset report.txt";
// The runner opens the report by its long form, so this is the key under which the fake keeps its
// contents; looking it up by REPORT would find nothing.
constexpr std::u16string_view LONG_REPORT = u"\\\\?\\C:\\Users\\Zoë\\reset report.txt";
// The temporary file, named from the fake's random number.
const std::u16string PARTIAL = std::u16string(LONG_REPORT) + u".0123456789abcdef.partial";
// The fake gives this text for whichever error code it is asked about, so in these tests two
// errors differ by their number alone.
const std::string SYSTEM = "The operation completed.";
constexpr std::string_view FOLDER = "C:\\Users\\Zoë\\AppData\\Roaming\\com.corvantix.desktop";
const std::string IN_USE = "The operation completed. (os error 32)";

// The tool's line that names the folder it works on. The runner learns the folder from it: a tool
// output without this line gives no "folder" key and no guess at where the tool stopped.
std::string folder_line() { return std::string(FOLDER_LINE_PREFIX) + std::string(FOLDER) + "\n"; }

// Standard error of a tool that gave up: the folder line, then a panic whose message is quoted and
// escaped. Passing the message through quote_escaped matters, as the runner undoes exactly that
// quoting before it looks for the error code at its end.
std::string failure(std::string_view message) {
  return folder_line() + "\nthread 'main' (7) panicked at src\\bin\\factory_reset\\run.cpp:1:1:\n" +
         std::string(RESET_FAILED_PREFIX) + quote_escaped(message) + "\n";
}

// The form in which the runner asks about one of the app's files, and so the key for the fake's
// files and held maps.
std::u16string long_path(std::string_view name) {
  return u"\\\\?\\" + utf8_to_utf16(FOLDER) + u"\\" + utf8_to_utf16(name);
}

std::string os_text(std::uint32_t code) {
  return SYSTEM + " (os error " + std::to_string(code) + ")";
}

// The lines of the report above its blank line, as key and value.
std::map<std::string, std::string> report_keys(std::string_view text) {
  // A std::map, so asking it for a key that is not there gives an empty string. Tests use this to
  // expect "" for a key that must be missing, and contains() or count() where the difference
  // matters.
  std::map<std::string, std::string> keys;
  // Without a blank line find gives npos and the whole text counts as header.
  text = text.substr(0, text.find("\n\n"));
  while (!text.empty()) {
    const std::string_view line = text.substr(0, text.find('\n'));
    // Each header line must hold ": ". The first one splits it, so a value such as "cannot open
    // the app's process: ..." may hold more of them. A key that came twice would keep its later
    // value.
    const std::size_t colon = line.find(": ");
    keys[std::string(line.substr(0, colon))] = line.substr(colon + 2);
    // The last header line has no line end after it, so its size plus one is one more than what is
    // left; the minimum keeps remove_prefix within the text.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
  }
  return keys;
}

// Puts plain quotes around a path and escapes nothing. It suits paths without a quote inside and
// without a backslash at the end; for other arguments the tests call quote_argument.
std::u16string quoted(std::u16string_view path) { return u"\"" + std::u16string(path) + u"\""; }

// The first runner's process, as its copy inherits it and finds it named in its mark.
constexpr ProcessHandle FIRST_RUNNER = 0x500;

// One run of the runner with its fakes. The constructor gives the command line, the test then
// changes api and files as it needs, and run() may be called. Made by the constructor alone it is
// the process a user or an app starts; after as_copy() it is the copy that the first runner of a
// hand-off starts. The two take different ways through a command line with --after-pid or
// --after-handle.
struct Runner {
  FakeRunnerApi api;
  FakeOsFileApi files;
  int status = -1;

  // The line begins with a program name because the runner is given the whole command line and
  // splits it itself, as the tests with glued options rely on.
  explicit Runner(std::u16string_view arguments) {
    api.line = u"\"start_factory_reset.exe\" " + std::u16string(arguments);
  }
  // The copy that the first runner of a hand-off starts, the handshake in place.
  static Runner copy(std::u16string_view arguments) {
    Runner runner(arguments);
    runner.as_copy();
    return runner;
  }
  // Builds the handshake the copy checks: the mark holds the handle's number as text, the handle
  // belongs to the parent process, and that process runs the same exe. It takes api.self as it is
  // now, so a test that changes self has to call this again afterwards.
  void as_copy() {
    api.mark = utf8_to_utf16(std::to_string(FIRST_RUNNER));
    api.handles[FIRST_RUNNER] = {HandleKind::other_process, api.parent_pid};
    api.images[FIRST_RUNNER] = api.self;
    // Two paths with the same identity are the same file; the copy compares its starter's exe with
    // its own in this way.
    api.identities[api.self] = {0, 7, 99};
    // The first runner is already over when the copy waits for it. A test that wants it killed
    // sets its exit code as well.
    api.waits[FIRST_RUNNER] = {WaitEnd::ended, 0};
  }
  // Qualified because this member hides the free function of the same name. The status is kept so
  // that a test can run first and compare later.
  int run() { return status = runner::run(api, files); }
  // The subscript adds an empty entry when no report is there. A test that asks written.contains()
  // about the report must therefore not have called this before, unless it put a report there
  // itself.
  std::string report() { return api.written[std::u16string(LONG_REPORT)]; }
  // Compares whole log entries. A write to standard output is logged as "output " and its text
  // with the line end, so "output ready\n" is found and "ready" is not.
  bool ran(std::string_view call) const {
    return std::find(api.calls.begin(), api.calls.end(), call) != api.calls.end();
  }
};

// The accepted command lines, one per feature, with every field of the result compared. Fields
// that a line does not set must keep their defaults, such as 30 seconds for the time limit and no
// process to wait for.
TEST(RunnerOptions, ParsesWhatAnAppPasses) {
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
    const auto* o = std::get_if<Options>(&parsed);
    // The reason is read only when this check fails, and then the result does hold a UsageError,
    // so the pointer in the message is valid.
    ASSERT_NE(o, nullptr) << std::get_if<UsageError>(&parsed)->reason;
    EXPECT_EQ(o->dry_run(), c.dry_run);
    EXPECT_EQ(o->mode, c.dry_run ? Mode::dry_run : Mode::reset);
    EXPECT_EQ(o->time_limit_s, c.time_limit_s);
    EXPECT_EQ(o->after_pid, c.pid);
    EXPECT_EQ(o->after_handle, c.handle);
    EXPECT_EQ(o->restart, c.restart);
    EXPECT_EQ(o->report, c.report);
    EXPECT_EQ(o->tool, c.tool);
    EXPECT_EQ(o->restart_args, c.restart_args);
  }
}

// The usage text is built from the table of options; this comparison fails when an option is added
// or reworded without the printed text being looked at again.
TEST(RunnerOptions, TheUsageComesFromTheTable) { EXPECT_EQ(usage_text(), USAGE_TEXT); }

// Most of these lines come from a mistake in how an app builds its command line. They must end as
// bad usage rather than as a reset with other settings, so every list is tried as a complete line
// and the run must stop before it touches a process or a file.
TEST(RunnerOptions, RefusesWhatCouldTurnIntoAnotherRun) {
  const std::u16string app(APP);
  const std::u16string report(REPORT);
  // What stands after --restart with a pid; the app's line fills the rest.
  const std::u16string long_arg = u"--restart-arg=" + std::u16string(32700, u'a');
  // The lists hold arguments as they should arrive, not as they are typed: quoting happens in the
  // loop. The line there also starts with --reset, so a missing mode cannot be the reason for a
  // refusal.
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
    Runner runner(u"");
    std::u16string line = u"--reset ";
    for (const auto& argument : arguments) {
      // Quoting keeps an argument whole on its way through the parser: the path C:\rep dir" -n
      // arrives as one value with a quote in it, and is refused for that quote.
      line += quote_argument(argument) + u" ";
    }
    runner.api.line = u"start_factory_reset.exe " + line;
    // The line is cut to 200 characters in the message because one case carries an argument of
    // more than 32,000.
    EXPECT_EQ(runner.run(), USAGE_STATUS) << utf16_to_utf8_lossy(line.substr(0, 200));
    // The log has a single entry, the refusal itself, so no process was opened, no lock taken and
    // no tool started.
    EXPECT_EQ(runner.api.calls, std::vector<std::string>{"output " + runner.api.output})
        << "nothing is run";
    EXPECT_TRUE(runner.files.calls.empty()) << "nothing is removed";
    // The usage text goes to standard error, where a person sees it, and is kept away from the
    // channel the app reads.
    EXPECT_TRUE(runner.api.error.ends_with(USAGE_TEXT)) << runner.api.error;
    // One line on standard output, which is the channel an app reads.
    EXPECT_TRUE(runner.api.output.starts_with("bad usage: ") ||
                runner.api.output.starts_with("bad tool path: "))
        << runner.api.output;
    EXPECT_EQ(std::count(runner.api.output.begin(), runner.api.output.end(), '\n'), 1);
  }
  // Just under the limit: accepted.
  const std::u16string fits =
      u"--restart-arg=" + std::u16string(CUT_COMMAND_LINE - 1 - app.size() - 3 -
                                             outcome_word(Outcome::app_still_running).size() - 25,
                                         u'a');
  const auto parsed = parse_options({u"--reset", u"--after-pid", u"9", u"--restart", app, fits});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  // The sum behind the length above: two quotes and a space around the app's path make 3, and a
  // space with "--factory-reset-outcome=" makes 25. With app-still-running as the outcome, the
  // line ends one character under the limit.
  EXPECT_EQ(restart_command_line(*std::get_if<Options>(&parsed), "app-still-running", u"").size(),
            CUT_COMMAND_LINE - 1);
}

// A dry run that loses its "-n" must not become a reset, so neither mode is a default. The table
// holds lines in which the option was swallowed by its neighbour, left out, given twice or given
// beside the other one, and all of them must get the same answer.
TEST(RunnerOptions, ResetsOnlyWhenAskedForByName) {
  const std::u16string runner = u"\"C:\\Program Files\\Corvantix\\start_factory_reset.exe\"";
  const std::u16string rest = u" --after-pid 77 --restart " + quoted(APP) + u" --report ";
  const std::u16string report = quoted(REPORT);
  // A closing quote does not end an argument: the characters after it belong to the same one, so
  // this is a file named r.txt-n and no mode at all.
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
  // Here the raw line is set directly, since quoting the parts would repair the very mistakes
  // under test.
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
    // The glued path is still a valid name for a report, so with a mode given apart the line is
    // accepted. This shows that the refusals above are about the mode and not about the path.
    r.api.line = runner + std::u16string(mode) + rest + glued_report;
    r.as_copy();
    // The same answer serves the three modes. For --reset it does not give a completed outcome,
    // which is why the status is left out of the checks and just the tool's arguments are
    // compared.
    r.api.tool = {0, false, 0, folder_line() + std::string(DRY_RUN_NOTICE) + "\n"};
    r.run();
    EXPECT_TRUE(r.ran("run tool"));
    // The long and the short spelling both reach the tool as -n, and a reset passes no option.
    EXPECT_EQ(r.api.tool_line.ends_with(u" -n"), mode != u" --reset");
  }
}

// A line that has reached the limit may have lost its end, and with it an option that changes the
// meaning, so its length alone is reason enough to refuse it. The three lengths stand just below,
// at and above that limit.
TEST(RunnerOptions, ALineThatMayHaveBeenCutIsRefused) {
  // The line is complete and valid before the padding, so the length is the one thing that can
  // turn the result.
  const std::u16string head = u"start_factory_reset.exe -n --report " + quoted(REPORT) + u" ";
  for (const std::size_t length : {CUT_COMMAND_LINE - 1, CUT_COMMAND_LINE, CUT_COMMAND_LINE + 30}) {
    Runner r(u"");
    // Tab-padded: the padding is no argument.
    r.api.line = head + std::u16string(length - head.size(), u'\t');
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

// The tool is refused when its name is not the tool's or when it is the same file as the app. The
// first check goes by the name without regard to case, the second by file identity, which also
// finds a link or a short name that no comparison of text would show.
TEST(RunnerOptions, TheToolPathIsTheToolsAndNeverTheApps) {
  const std::u16string app(APP);
  const std::u16string tool = u"C:\\Program Files\\Corvantix\\Factory_Reset.EXE";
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
    // With no tool on the command line the runner takes the one in its own folder, so the identity
    // has to be set for that path; otherwise the last case would not reach the comparison.
    const std::u16string beside = u"C:\\Program Files\\Corvantix\\factory_reset.exe";
    r.api.identities[long_form(app)] = {0, 7, 42};
    // The app is file 42. Giving the tool 42 makes both paths one file, and 43 makes them two. The
    // path goes through ordinary_form first so that a prefixed spelling is stored under the same
    // key as a plain one.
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
      EXPECT_EQ(r.api.tool_exe, ordinary_form(c.tool));
    }
  }
}

// A path is accepted when the text names one file and Windows would open just that one. What
// Windows would rewrite, take for a device or look up relative to something is refused, since the
// checks made on the text would then be about another file.
TEST(RunnerPaths, EachPathNamesOneFile) {
  const std::u16string_view accepted[] = {
      u"C:\\Users\\Zoë\\AppData\\Local\\Corvantix\\reset report.txt",
      u"\\\\server\\share\\r.txt",
      u"\\\\?\\C:\\a\\r.txt",
      u"\\\\?\\UNC\\server\\share\\r.txt",
      u"C:\\a.b\\.r",
      u"C:\\console\\nul1\\com10\\lpt\\conin",
      u"C:/a/r.txt",
  };
  for (const std::u16string_view path : accepted) {
    EXPECT_EQ(path_problem(path), std::nullopt) << utf16_to_utf8_lossy(path);
  }
  // Each entry breaks one rule. The device names are looked for in folders as well as in the last
  // part, and in front of an extension or a space, as in "nul .txt". The relative forms at the end
  // depend on a current folder or drive.
  const std::u16string_view refused[] = {
      // Windows drops a trailing dot or space: "dot.\r.txt" would be "dot\r.txt".
      u"C:\\dot.\\r.txt",
      u"C:\\a\\r.txt.",
      u"C:\\a \\r.txt",
      u"C:\\a\\.\\r.txt",
      u"C:\\a\\..\\r.txt",
      u"\\\\?\\C:\\a\\..\\r.txt",
      u"C:\\a\\\\r.txt",
      u"C:\\a\\",
      // Devices, with an extension, in any case, with superscript digits.
      u"C:\\a\\nul",
      u"C:\\a\\NUL.txt",
      u"C:\\a\\nul .txt",
      u"C:\\a\\Con",
      u"C:\\aux\\r.txt",
      u"C:\\a\\prn.log",
      u"C:\\a\\COM0",
      u"C:\\a\\com9.x",
      u"C:\\a\\lpt1",
      u"C:\\a\\LPT\u00B9",
      u"C:\\a\\com\u00B2.txt",
      u"C:\\a\\com\u00B3",
      u"C:\\a\\conin$",
      u"C:\\a\\CONOUT$.txt",
      u"\\\\server\\nul\\r.txt",
      // Streams and other namespaces.
      u"C:\\a\\r.txt:stream",
      u"C:\\a\\r.txt::$DATA",
      u"\\\\.\\C:\\r.txt",
      u"\\??\\C:\\r.txt",
      u"\\\\?\\GLOBALROOT\\Device\\r.txt",
      u"\\\\?\\Volume{1}\\r.txt",
      u"\\\\?\\C:\\a/r.txt",
      u"\\\\.\\pipe\\x",
      u"r.txt",
      u"\\r.txt",
      u"C:r.txt",
  };
  for (const std::u16string_view path : refused) {
    EXPECT_NE(path_problem(path), std::nullopt) << utf16_to_utf8_lossy(path);
  }
  EXPECT_EQ(ordinary_form(u"\\\\?\\C:\\a"), u"C:\\a");
  EXPECT_EQ(ordinary_form(u"\\\\?\\UNC\\s\\h\\a"), u"\\\\s\\h\\a");
  EXPECT_EQ(ordinary_form(u"C:\\a"), u"C:\\a");
  // What a report may never overwrite, whether or not it is there.
  for (const std::u16string_view name : LOCAL_FILE_NAMES) {
    // The names come from the same list that the tool's order of deletion is tested with, so a
    // file added to that list is covered here without a new line.
    EXPECT_NE(report_name_problem(u"C:\\x\\" + std::u16string(name)), std::nullopt);
  }
  EXPECT_NE(report_name_problem(u"C:\\x\\Corvantix.DB"), std::nullopt);
  EXPECT_NE(report_name_problem(u"C:\\x\\a.EXE"), std::nullopt);
  EXPECT_NE(report_name_problem(u"C:\\x\\a.dll"), std::nullopt);
  // The last part of the path is compared as a whole and by its real extension: corvantix.db.txt
  // is a text file, and exe without a dot has no extension.
  EXPECT_EQ(report_name_problem(u"C:\\x\\corvantix.db.txt"), std::nullopt);
  EXPECT_EQ(report_name_problem(u"C:\\x\\exe"), std::nullopt);
}

// The app may compare the report path with the one it passed, so it gets its own spelling back,
// while the runner uses the form it needs for each call to the system.
TEST(RunnerPaths, TheAppGetsBackThePathItGaveNamingTheFileWritten) {
  auto r = Runner::copy(
      u"--reset --after-pid 77 --restart \\\\?\\C:\\app\\app.exe --report "
      u"\\\\?\\C:\\Users\\Zo\u00EB\\r.txt");
  r.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  EXPECT_EQ(r.run(), 0);
  EXPECT_TRUE(r.api.written.contains(u"\\\\?\\C:\\Users\\Zo\u00EB\\r.txt"));
  // The program is started by its ordinary form, but the first word of its command line, checked
  // next, keeps the prefix it was given with.
  EXPECT_EQ(r.api.app_exe, u"C:\\app\\app.exe");
  EXPECT_EQ(r.api.app_line,
            u"\"\\\\?\\C:\\app\\app.exe\" --factory-reset-outcome=completed "
            u"--factory-reset-report=\\\\?\\C:\\Users\\Zo\u00EB\\r.txt");
}

// Waiting on a handle that is not the app's would either never end or end at once, so the handle
// or id is checked before anything else is done with it. It has to be a process, and not the
// runner itself.
TEST(RunnerOptions, TheAppsHandleOrPidMustBeAnotherProcess) {
  struct Case {
    std::u16string_view options;
    std::map<ProcessHandle, HandleCheck> handles;
    int status;
  };
  // 4321 is the runner's own process id, given directly in the first case and behind a handle in
  // the fifth. An id of 0 means that the handle does not tell it, which is no reason to refuse.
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
    // Inserted beside the first runner's handle that copy() has set; assigning the map would
    // remove the handshake, and each case would then fail for that reason.
    runner.api.handles.insert(c.handles.begin(), c.handles.end());
    runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
    EXPECT_EQ(runner.run(), c.status) << utf16_to_utf8_lossy(c.options);
    if (c.status == USAGE_STATUS) {
      // A number that turns out not to be the app's handle may be something else of the runner's,
      // such as its standard output, so a refusal must leave it open.
      EXPECT_EQ(runner.api.calls, std::vector<std::string>{"output " + runner.api.output})
          << "neither waited on nor closed";
    } else {
      EXPECT_TRUE(runner.ran("output ready\n"));
      EXPECT_EQ(runner.api.closed, std::vector<ProcessHandle>{12});
    }
  }
}

TEST(RunnerPaths, LongFormAndQuoting) {
  // The prefix makes Windows take a path literally, so it is added just where that changes
  // nothing. The last four would name another file or none with it, and come back as they were.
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

// The tool prints its error message escaped, and the runner has to get the original back, as it
// looks for the code at the end and shows the text to the user. The first part is a round trip
// through both functions; the rest fixes what happens to input that does not survive one or was
// never escaped.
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

// The runner knows the result of the tool by fixed lines in its output, and these constants come
// from the tool's own header, so a change of wording there reaches both programs. The message
// without a config folder is printed bare and is taken as it stands.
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

// An exit status of 0 is not enough for a success: the line that belongs to the mode asked for
// must be there too. The table pairs statuses with outputs and follows each pair to the outcome,
// the lines printed, the message and the error code. These are runs in place, so there is no
// "ready" and no app to start.
TEST(RunnerOutcome, ComesFromTheStatusAndTheLineTogetherWithAMessageForEach) {
  const std::string completed = folder_line() + std::string(COMPLETION_LINE) + "\n";
  const std::string dry_run = folder_line() + std::string(DRY_RUN_NOTICE) + "\n";
  // A file's entry holds the error of looking it up, so 0 says that it is there. A file without an
  // entry counts as gone.
  constexpr std::uint32_t PRESENT = 0;
  struct Case {
    std::u16string_view options;
    ToolRun tool;
    std::map<std::u16string, std::uint32_t> files;
    Outcome outcome;
    std::string lines;
    std::string message;
    std::string error_code;  // empty: no such key
  };
  const std::string folder = "folder: " + std::string(FOLDER) + "\n";
  const std::string tool = "C:\\Program Files\\Corvantix\\factory_reset.exe";
  // A tool result reads: error of the start, whether it was ended for time, exit status, standard
  // error. With {0, false, 101, ...} it started and ended by itself with 101, and {2, false, 0,
  // ""} never started.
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
    Runner runner(std::u16string(c.options) + u" --report " + quoted(REPORT));
    runner.api.tool = c.tool;
    runner.api.files = c.files;
    runner.run();
    EXPECT_EQ(runner.status, exit_status(c.outcome)) << runner.api.output;
    std::string expected = c.lines;
    // Where no known message was found, the runner prints the tool's whole output after "failed:".
    // The table leaves that part out, so it is added here.
    if (expected.ends_with("failed:\n")) {
      expected += c.tool.standard_error;
    }
    EXPECT_EQ(runner.api.output, expected);
    auto keys = report_keys(runner.report());
    EXPECT_EQ(keys["outcome"], outcome_word(c.outcome));
    // For a run without a problem the message is a plain sentence, so the report has something to
    // show for every outcome in the table.
    EXPECT_EQ(keys["message"], c.message);
    EXPECT_EQ(keys["error code"], c.error_code);
    EXPECT_EQ(keys.count("warning"), 0U) << "only after a completed reset";
  }
}

// Without a path the tool is taken from the runner's own folder and not from the current one,
// which could hold another exe of that name. The time limit is given in seconds and handed on in
// milliseconds, so 2 becomes 2000.
TEST(RunnerTool, IsTheOneBesideTheRunnerUnlessNamed) {
  Runner beside(u"-n --time-limit 2");
  beside.run();
  EXPECT_EQ(beside.api.tool_exe, u"C:\\Program Files\\Corvantix\\factory_reset.exe");
  EXPECT_EQ(beside.api.tool_line, u"\"C:\\Program Files\\Corvantix\\factory_reset.exe\" -n");
  EXPECT_EQ(beside.api.tool_ms, 2000U);
  Runner named(u"--reset D:\\t\\factory_reset.exe");
  named.run();
  EXPECT_EQ(named.api.tool_line, u"\"D:\\t\\factory_reset.exe\"");
}

// "ready" tells the app that it may exit. By then the runner must hold the app's process, the lock
// and a place for the report, because afterwards nobody is left to hear of a refusal. Both ways to
// name the app are run, and their logs may differ in two entries.
TEST(RunnerHandOff, ReadyInBothModesOnlyOnceTheAppIsHeldThenWaitsForIt) {
  for (const bool by_handle : {false, true}) {
    auto runner =
        Runner::copy((by_handle ? u"--reset --after-handle 136" : u"--reset --after-pid 77") +
                     std::u16string(u" --time-limit 9 --restart ") + quoted(APP) + u" --report " +
                     quoted(REPORT));
    runner.api.handles[136] = {HandleKind::other_process, 0};
    runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
    EXPECT_EQ(runner.run(), 0);
    // 1280 is the first runner's handle 0x500, and 136 is the app's: the fake's answer to opening
    // process 77 in one mode, the inherited number in the other. The first runner is waited for
    // before the app, and the lock is closed after the app's start.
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
      // An inherited handle does not have to be opened, so this entry belongs to the mode by id.
      expected.insert(expected.begin(), "open 77");
    } else {
      // A SYNCHRONIZE-only handle tells neither the app's id nor its exe.
      expected.insert(std::find(expected.begin(), expected.end(), "wait 136") + 1,
                      "output the app's own processes were not waited for: its handle does not "
                      "tell its process\n");
    }
    EXPECT_EQ(runner.api.calls, expected);
    EXPECT_EQ(runner.api.wait_ms, 9000U);
    EXPECT_EQ(runner.api.app_exe, APP);
    EXPECT_EQ(runner.api.app_line,
              quoted(APP) + u" --factory-reset-outcome=completed " +
                  quote_argument(u"--factory-reset-report=" + std::u16string(REPORT)));
    // A SYNCHRONIZE-only handle does not tell its process id.
    EXPECT_EQ(report_keys(runner.report()).count("app process id"), by_handle ? 0U : 1U);
  }
}

// While the app may still run, a reset could remove files under it and a restart would give a
// second copy. So whatever goes wrong before the app has ended stops the run without either.
TEST(RunnerHandOff, NeverRunsTheToolNorStartsTheAppWhileTheAppMayRun) {
  struct Case {
    std::u16string_view options;
    OpenedProcess opened;
    WaitResult waited;
    Outcome outcome;
    std::string lines;
    std::string message;
    std::string error_code;
  };
  // The first case fails before "ready" and the others after it. This decides who is told: before
  // it the app is still there to read the line, later the report has to carry the message.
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
    runner.api.handles[92] = {HandleKind::other_process, 0};
    // The answer to opening process 77: a handle and no error, or an error. The case by handle
    // does not use it.
    runner.api.opened = c.opened;
    runner.api.waited = c.waited;
    EXPECT_EQ(runner.run(), exit_status(c.outcome));
    EXPECT_EQ(runner.api.output, c.lines);
    EXPECT_FALSE(runner.ran("run tool") || runner.ran("start app"));
    if (c.opened.error != 0) {
      EXPECT_TRUE(runner.api.written.empty()) << "a refusal writes no report";
      EXPECT_FALSE(runner.ran("create file"));
      continue;
    }
    auto keys = report_keys(runner.report());
    EXPECT_EQ(keys["outcome"], outcome_word(c.outcome));
    EXPECT_EQ(keys["message"], c.message);
    EXPECT_EQ(keys["error code"], c.error_code);
    EXPECT_EQ(
        runner.api.closed.size(),
        c.opened.handle != 0 || c.options.find(u"handle") != std::u16string_view::npos ? 1U : 0U);
  }
  // The one literal status in this test; the comparisons above go through exit_status and would
  // follow a change of it.
  EXPECT_EQ(exit_status(Outcome::app_still_running), 4);
}

// The app has ended, so a file that is still in use is held by somebody else, and the line says so
// instead of "close the app first". The full report is compared here, with its order of keys and
// its sections.
TEST(RunnerHandOff, AFileHeldAfterTheAppEndedIsAnotherProgramsAndTheAppLearnsWhy) {
  auto runner = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP) + u" --report " +
                             quoted(REPORT));
  // The line break inside the message stays in the output and in the tool's section. The header
  // has one line per key, so there each of the two characters becomes a space, which gives the
  // double space in "Sharing  violation".
  const std::string message = "Sharing\r\nviolation. (os error 32)";
  runner.api.tool = {0, false, 101, failure(message)};
  runner.api.files = {{long_path("corvantix.db"), 0}};
  runner.api.now = {2027, 12, 31, 23, 59, 58};
  EXPECT_EQ(runner.run(), 1);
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

// Another program may have one of the files open for a moment, such as a backup. Error 32 and 33
// are therefore tried again for a while, with pauses that double from 100 ms, and a different
// error ends the run at once. In place there is no second try unless it is asked for.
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
  // In the second case the limit of 1000 ms runs from the end of the first try: pauses of 100, 200
  // and 400 and three more tries of 50 each come to 850, so the next pause is 150 instead of 800,
  // and one last try follows.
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
    // The fake takes one result from this list for each start of the tool, then repeats the single
    // one below it.
    runner.api.tools = c.runs;
    runner.api.tool = held;
    runner.api.files = {{long_path("corvantix.db"), 0}};
    // The error of the question comes first, then the holders. Their exes, set below, are neither
    // the app's, so no holder is called a copy of the app, although one shows the app's name.
    runner.api.held[long_path("corvantix.db")] = {0, {{u"Corvantix", 4040}, {u"Backup", 17}}};
    runner.api.others[4040] = {1, 10, 0, u"C:\\Program Files\\Sync\\corvantix-sync.exe"};
    runner.api.others[17] = {1, 10, 0, u"C:\\Program Files\\Backup\\backup.exe"};
    runner.run();
    auto keys = report_keys(runner.report());
    EXPECT_EQ(keys["outcome"], c.outcome);
    EXPECT_EQ(keys["attempts"], std::to_string(c.attempts));
    EXPECT_EQ(runner.api.slept, c.slept);
    if (c.outcome == "failed" && c.runs.empty()) {
      EXPECT_EQ(keys["held by"], "Corvantix (pid 4040), Backup (pid 17)");
      EXPECT_NE(runner.api.output.find("\nheld by: Corvantix (pid 4040), Backup (pid 17)\n"),
                std::string::npos);
    }
  }
  // Where the system cannot tell (Wine's Restart Manager answers 120), nothing is said.
  auto unknown = Runner::copy(u"--reset --after-pid 77 --retry-for 0 --restart " + quoted(APP) +
                              u" --report " + quoted(REPORT));
  // No holders are set for this file, so the question fails in the fake; the run must still report
  // the failure itself.
  unknown.api.tool = held;
  unknown.api.files = {{long_path("corvantix.db"), 0}};
  unknown.run();
  EXPECT_FALSE(report_keys(unknown.report()).contains("held by"));
  EXPECT_EQ(unknown.api.output.find("held by"), std::string::npos);
}

// Helpers of the app can keep its files open after the main process is gone, so they are waited
// for as well. A helper is found by its chain of parents up to the app, by running the app's exe
// and by having been created after its parent, as process ids are used again.
TEST(RunnerAppProcesses, TheAppsOwnProcessesAreWaitedForAndNoOthers) {
  const std::u16string app(APP);
  const std::u16string browser = u"C:\\Program Files\\Browser\\browser.exe";
  using Process = FakeRunnerApi::Process;
  struct Case {
    std::string name;
    std::map<std::uint32_t, Process> others;
    std::vector<std::string> waited;  // descendants waited on
    std::string still_running;        // empty: the reset runs
  };
  // A process here is its parent's id, the time it was created, the time it ended or 0, its exe
  // and whether it ends when waited for. The app was created after 50 and before 150. Handles are
  // 0x9000 plus the id, so 501 gives 37365 and 502 gives 37366.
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
    runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
    runner.run();
    std::vector<std::string> waited;
    for (const std::string& call : runner.api.calls) {
      // The prefix covers the handles of processes 436 to 535. The processes that must be left
      // alone fall into that range too, so a wait on one of them would show up here.
      if (call.starts_with("wait 373")) {
        waited.push_back(call);
      }
    }
    EXPECT_EQ(waited, c.waited);
    auto keys = report_keys(runner.report());
    if (c.still_running.empty()) {
      EXPECT_EQ(keys["outcome"], "completed");
    } else {
      EXPECT_EQ(keys["outcome"], "app-still-running");
      // Both helpers were waited for, but the message names just the one that did not end.
      EXPECT_EQ(keys["message"], "the app's own processes (pid " + c.still_running +
                                     ") did not end within 4 s; the reset was not started");
      EXPECT_FALSE(runner.ran("run tool") || runner.ran("start app"));
    }
  }
}

// A user may start the app again while the runner works. Seen before the first run, this stops the
// reset; seen between two tries, it ends the trying and the restart, since the app is there
// already. It has to be told from helpers that were there before.
TEST(RunnerAppProcesses, ANewInstanceOfTheAppStopsTheRunOrTheRestart) {
  const std::u16string app(APP);
  const ToolRun held{0, false, 101, failure("Sharing violation. (os error 32)")};
  const ToolRun done{0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  using Process = FakeRunnerApi::Process;
  // The app ended at 200; its helper 501 was waited for and is never a new instance.
  const Process helper{77, 150, 0, app};
  // Created at 300, after the app's end at 200, and with a parent outside the app; the helper
  // dates from 150.
  const Process started_again{1, 300, 0, app};
  struct Case {
    std::string name;
    std::map<std::uint32_t, Process> others;
    std::vector<ToolRun> runs;
    std::string outcome;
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
    // Without a run of the tool the key is missing and reads as an empty string, so "" stands for
    // no attempt.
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
  again.api.tool = held;
  again.api.files = {{long_path("corvantix.db"), 0}};
  again.api.others = {{501, helper}};
  // The process appears after the first try, while the runner pauses before the second. Process
  // 600 is thus absent when the app's end is checked and present when the next try is due.
  again.api.start_instance_after_runs = 1;
  again.api.instance = {600, started_again};
  again.run();
  auto keys = report_keys(again.report());
  // The outcome stays that of the one try that was made; the reason for not restarting gets a key
  // of its own.
  EXPECT_EQ(keys["outcome"], "failed");
  EXPECT_EQ(keys["attempts"], "1");
  EXPECT_EQ(keys["not restarted"], "a new process of the app (pid 600) is running");
  EXPECT_FALSE(again.ran("start app"));
}

// The app may sit in a job that ends all its processes with it, so the first runner starts a copy
// of itself outside the job and passes on what the copy says. It ends once "ready" has gone
// through, and its status tells the copy whether the app heard it. No part of the reset is done
// here.
TEST(RunnerHandOver, TheFirstRunnerEndsOnceItsCopyHoldsTheApp) {
  const std::string copy_failed = "cannot start a copy outside the app's job: ";
  struct Case {
    std::string name;
    std::u16string_view options;
    bool job;
    OpenedProcess shared;
    std::vector<CopyRun> copies;
    int status;
    std::vector<bool> breakaway;
    std::string output;
  };
  // A copy's result reads: error of the start, whether it said "ready", whether that reached the
  // app, and its exit status. Access denied is the one start error that is followed by a second
  // try, without breakaway; 1359 is not.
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
    if (!c.breakaway.empty()) {
      EXPECT_EQ(runner.api.copy_line, runner.api.line) << "the same line";
      EXPECT_EQ(runner.api.copy_mark, 0x500U);
      std::vector<ProcessHandle> inherited = {0x500};
      if (c.options.find(u"handle") != std::u16string_view::npos) {
        inherited.push_back(136);
      }
      // The copy can use a handle number from the command line only if it inherits that handle
      // under the same number. The runner's own process is passed so that the copy can check and
      // wait for it.
      EXPECT_EQ(runner.api.copy_inherited, inherited);
      EXPECT_EQ(runner.api.closed, std::vector<ProcessHandle>{0x500});
    }
  }
  // In place it never hands over: the app's own time limit must still reach it.
  Runner in_place(u"--reset --report " + quoted(REPORT));
  in_place.api.job = true;
  in_place.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  EXPECT_EQ(in_place.run(), 0);
  EXPECT_FALSE(in_place.ran("share own process") || in_place.ran("job limits"));
}

// The copy has two conditions. Before "ready" it must not be in a job that would end it together
// with the app, and after "ready" the first runner must have ended with 0, which proves that the
// app was told. If either fails, the old report and the app's data stay as they were.
TEST(RunnerHandOver, TheCopyGoesAheadOnlyWhenTheFirstEndedWithZeroOutsideAKillingJob) {
  const std::string kill_line =
      "in a job that ends it with the app: start start_factory_reset.exe outside the job "
      "(CREATE_BREAKAWAY_FROM_JOB; in Node, detached: true)\n";
  constexpr std::uint32_t KILL = WIN32_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // libuv's flags: BREAKAWAY_OK, SILENT_BREAKAWAY_OK, DIE_ON_UNHANDLED_EXCEPTION,
  // KILL_ON_JOB_CLOSE.
  constexpr std::uint32_t LIBUV = 0x800 | 0x1000 | 0x400 | KILL;
  struct Case {
    std::string name;
    bool job;
    JobLimits limits;
    std::uint32_t first_status;
    int status;
    std::string output;
    bool ran;
  };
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
    runner.api.written[report] = "outcome: failed\n";
    runner.api.job = c.job;
    runner.api.limits = c.limits;
    // Status 1 is what the last case uses for a first runner that was killed. "ready" is already
    // out at that point, so the output cannot be taken back and the copy just ends with 2.
    runner.api.exit_codes[FIRST_RUNNER] = c.first_status;
    runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
    EXPECT_EQ(runner.run(), c.status);
    EXPECT_FALSE(runner.ran("share own process") || runner.ran("copy"));
    EXPECT_EQ(runner.ran("run tool"), c.ran);
    EXPECT_EQ(runner.ran("start app"), c.ran);
    if (c.ran) {
      EXPECT_TRUE(runner.report().starts_with("outcome: completed\n"));
      const auto ready =
          std::find(runner.api.calls.begin(), runner.api.calls.end(), "output ready\n");
      // The entry straight after "ready" must be this wait; anything between the two, such as
      // removing the old report, would happen without knowing that the app was told.
      EXPECT_EQ(*(ready + 1), "wait 1280") << "the first runner waited for before anything goes";
    } else {
      EXPECT_EQ(runner.api.output, c.output);
      EXPECT_EQ(runner.report(), "outcome: failed\n") << "the old report stays";
      EXPECT_FALSE(runner.ran("remove old report"));
    }
  }
}

// The mark makes a process behave as the copy and skip the hand-over, so it is believed only if it
// names a handle to the process that really started this one, running the same exe. A wrong mark
// is refused outright: falling back to the first runner's part could start copies without end.
TEST(RunnerHandOver, AMarkWithoutTheHandshakeIsRefusedAndStartsNoCopy) {
  struct Case {
    std::string name;
    std::u16string mark;
    HandleCheck first;
    std::u16string image;
  };
  const std::u16string self = u"C:\\Program Files\\Corvantix\\start_factory_reset.exe";
  // The starter's id is 1200 in the fake, and 1280 is FIRST_RUNNER in decimal. Each case spoils
  // one part of the handshake and leaves the others right.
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
    Runner runner(u"--reset --after-pid 77 --restart " + quoted(APP));
    runner.api.mark = c.mark;
    runner.api.handles[FIRST_RUNNER] = c.first;
    runner.api.images[FIRST_RUNNER] = c.image;
    // The two exes lie in one folder and differ in their identity, 99 against 98, which is what
    // the comparison goes by.
    runner.api.identities[self] = {0, 7, 99};
    runner.api.identities[u"C:\\Program Files\\Corvantix\\corvantix.exe"] = {0, 7, 98};
    EXPECT_EQ(runner.run(), USAGE_STATUS);
    EXPECT_EQ(runner.api.output,
              "bad usage: the runner's copy was started without its handshake\n");
    EXPECT_FALSE(runner.ran("copy") || runner.ran("open 77"));
  }
}

// Problems with the report have to come out while the app is still there to show them, so its
// folder, its temporary file and the old report are all tried before "ready". The old report
// itself is left alone until the app has been told, as a refusal must not cost the user the last
// one.
TEST(RunnerReport, IsPreparedBeforeReadyAndTheOldOneRemovedOnlyAfter) {
  const std::u16string report(LONG_REPORT);
  // A file counts as a report by its first characters, "outcome: " with the space. An empty file
  // may also be replaced.
  const std::string old = "outcome: failed\nformat: 1\n";
  struct Case {
    std::string name;
    std::optional<std::string> old_report;  // its bytes
    // The errors of opening, reading and checking the old report and of creating the temporary
    // file. Zero means success, and no case sets more than one.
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
    // Equal to end() when "ready" was never written, which is what the refusals expect.
    const auto ready =
        std::find(runner.api.calls.begin(), runner.api.calls.end(), "output ready\n");
    if (c.refusal.empty()) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(runner.api.calls.front(), "open 77") << "the app is held first";
      EXPECT_EQ(runner.api.created,
                std::vector<std::u16string>{report + u".0000000000000001.partial"});
      // Removed only once "ready" is out, through the handle that checked it.
      const auto removed =
          std::find(runner.api.calls.begin(), runner.api.calls.end(), "remove old report");
      // A removal is logged exactly when there was an old report to remove.
      EXPECT_EQ(removed != runner.api.calls.end(), c.old_report.has_value());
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
      // After a failed creation, or without a random number, no temporary file came into being, so
      // no deletion is looked for.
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
  // Counts writes from zero, so the first one fails, which is "ready" itself.
  runner.api.output_fails_at = 0;  // the app is gone, or stopped reading
  EXPECT_EQ(runner.run(), 2);
  EXPECT_FALSE(runner.ran("remove old report") || runner.ran("wait 136") ||
               runner.ran("run tool") || runner.ran("start app"));
  EXPECT_EQ(runner.report(), "outcome: completed\n");
  EXPECT_EQ(runner.files.deleted, std::vector<std::u16string>{PARTIAL});
  // The handle 0x88 is decimal 136, the one named in the wait above. Closing it is all that is
  // still done for the app.
  EXPECT_EQ(runner.api.closed, std::vector<ProcessHandle>{0x88}) << "the app let go";
}

// In place nobody waits for a "ready", so the old report is removed in one go with its checks.
// This has to come before the tool: if the run were ended half way, an old report with "completed"
// would otherwise pass for the result of this one.
TEST(RunnerReport, InPlaceTheOldOneGoesBeforeTheTool) {
  Runner runner(u"-n --report " + quoted(REPORT));
  runner.api.written[std::u16string(LONG_REPORT)] = "";
  runner.api.tool = {0, false, 0, folder_line() + std::string(DRY_RUN_NOTICE) + "\n"};
  EXPECT_EQ(runner.run(), 0);
  // Ten entries reach up to the start of the tool, so the log must be at least that long. The
  // first "write file" puts the process id into the lock.
  const std::vector<std::string> first(runner.api.calls.begin(), runner.api.calls.begin() + 10);
  EXPECT_EQ(first, (std::vector<std::string>{"open lock", "write file", "create file", "dispose",
                                             "open old report", "read head", "check removable",
                                             "remove old report", "close file", "run tool"}));
  EXPECT_TRUE(runner.report().starts_with("outcome: dry-run\n"));
}

// The finished report appears under its name in one step, so a reader does not meet half of it. If
// that does not work, the app is started with the reason instead of a path.
TEST(RunnerReport, IsWrittenBesideThenPutInPlaceOrTheAppGetsTheErrorInstead) {
  auto runner = Runner::copy(u"--report " + quoted(REPORT) + u" --reset --after-pid 77 --restart " +
                             quoted(APP));
  runner.api.tool = {2, false, 0, ""};
  runner.run();
  const std::string not_started =
      "output not started: cannot start C:\\Program Files\\Corvantix\\factory_reset.exe: " +
      os_text(2) + "\n";
  // The tool fails to start here, and the report and the restart take place all the same. "keep"
  // takes back the mark for deletion, and it stands as late as possible, right before the file is
  // closed and moved.
  const std::vector<std::string> order = {
      "open 77",         "open lock",      "write file", "create file",    "dispose",
      "open old report", "output ready\n", "wait 1280",  "exit code 1280", "wait 136",
      "run tool",        not_started,      "write file", "keep",           "close file",
      "move file",       "start app",      "close 136",  "close file"};
  EXPECT_EQ(runner.api.calls, order);
  EXPECT_EQ(runner.api.created, std::vector<std::u16string>{PARTIAL});
  EXPECT_EQ(runner.api.written.size(), 1U) << "the temporary file went into place, the lock went";

  for (const bool write_fails : {true, false}) {
    auto failing =
        Runner::copy(u"--report " + quoted(REPORT) + u" --reset --after-pid 77 --restart " +
                     quoted(APP) + u" --restart-arg=--safe");
    failing.api.tool = {2, false, 0, ""};
    (write_fails ? failing.api.write_error_code : failing.api.replace_error) = 5;
    // The status is the one for a tool that was not started, the same as without the trouble with
    // the report.
    EXPECT_EQ(failing.run(), 2);
    EXPECT_TRUE(failing.api.output.ends_with("report not written: " + os_text(5) + "\n"));
    EXPECT_EQ(failing.files.deleted.back(), PARTIAL) << "no partial file is left";
    // Never a path to a report that this run did not write.
    EXPECT_EQ(failing.api.app_line,
              quoted(APP) + u" --safe --factory-reset-outcome=not-started " +
                  quote_argument(u"--factory-reset-report-error=" + utf8_to_utf16(os_text(5))));
  }
}

// Room for the error is set aside in the app's command line in advance, so a long text has to be
// shortened to fit. Its end is kept because the code stands there, and the code is what can be
// looked up.
TEST(RunnerReport, ALongErrorIsCutToTheRoomKeptForItKeepingItsCode) {
  auto runner = Runner::copy(u"--report " + quoted(REPORT) + u" --reset --after-pid 77 --restart " +
                             quoted(APP));
  runner.files.message = std::u16string(5000, u'm');
  runner.api.replace_error = 5;
  runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  runner.run();
  // Three characters go to the dots and 13 to " (os error 5)"; the letters fill the rest, so the
  // value is exactly REPORT_ERROR_ROOM long.
  const std::u16string argument = u"--factory-reset-report-error=..." +
                                  std::u16string(REPORT_ERROR_ROOM - 3 - 13, u'm') +
                                  u" (os error 5)";
  EXPECT_EQ(runner.api.app_line,
            quoted(APP) + u" --factory-reset-outcome=completed " + quote_argument(argument));
}

// A key with no value is left out rather than written empty. Here the exit status, message, end
// time and error code are missing, among others, while both section headings stand even if a
// section has no text.
TEST(RunnerReport, KeysThatDoNotApplyAreLeftOut) {
  Result result;
  result.outcome = Outcome::timed_out;
  result.folder = "C:\\f";
  result.runner_version = "1.2.3";
  result.started = "2026-01-01T00:00:00Z";
  // The report adds the line end that is missing here, so the next heading still starts on a line
  // of its own.
  result.tool_output = "App config dir: C:\\f";  // no line end of its own
  EXPECT_EQ(report_text(result),
            "outcome: timed-out\nfolder: C:\\f\nformat: 1\nrunner version: 1.2.3\nstarted: "
            "2026-01-01T00:00:00Z\n\n--- standard error of factory_reset.exe\n"
            "App config dir: C:\\f\n\n--- start_factory_reset.exe\n");
  EXPECT_EQ(iso_8601({987, 1, 2, 3, 4, 5}), "987-01-02T03:04:05Z");
}

// The tool removes the local files in a fixed order and the credentials after them, so the first
// file that is still there is the one it stopped at. Each round leaves the files from one position
// on in place and expects the name at that position.
TEST(RunnerStoppedAt, FollowsTheToolsOrderOfTheLocalFiles) {
  for (std::size_t first = 0; first < LOCAL_FILE_NAMES.size(); ++first) {
    FakeRunnerApi api;
    for (std::size_t i = first; i < LOCAL_FILE_NAMES.size(); ++i) {
      api.files[long_path(utf16_to_utf8_lossy(LOCAL_FILE_NAMES[i]))] = 0;
    }
    EXPECT_EQ(stopped_at(api, FOLDER), utf16_to_utf8_lossy(LOCAL_FILE_NAMES[first]));
  }
  FakeRunnerApi none;
  // Error 3, a path that is not found, counts as gone. With no file left, the tool must have been
  // at the credentials.
  none.files[long_path("corvantix.db")] = 3;
  EXPECT_EQ(stopped_at(none, FOLDER), "a credential");
}

// Only a file's own absence proves that it was removed. An answer that the drive, server or share
// cannot be reached says nothing about the file, so a completed reset then carries a warning, with
// its outcome and status unchanged.
TEST(RunnerCompleted, AFolderOutOfReachIsAWarningNotAFailure) {
  // The tool counts these as already gone; Windows answers them for a missing drive
  // and a server or share that cannot be found.
  struct Case {
    std::map<std::u16string, std::uint32_t> files;
    std::optional<std::uint32_t> warned;
  };
  // Error 3 is an ordinary absence and gives no warning; 15, 53 and 67 are about the way to the
  // folder. The last case uses another file, so the check does not stop at the first name.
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
    EXPECT_EQ(runner.run(), 0);
    auto keys = report_keys(runner.report());
    EXPECT_EQ(keys["outcome"], "completed");
    if (c.warned) {
      const std::string warning = "the folder could not be reached (" + os_text(*c.warned) +
                                  "): its files may still be there";
      EXPECT_EQ(keys["warning"], warning);
      EXPECT_TRUE(runner.api.output.ends_with("reset completed\nwarning: " + warning + "\n"));
    } else {
      EXPECT_FALSE(keys.contains("warning"));
    }
  }
}

// The app's own arguments stand before the ones the runner adds, because an interpreter takes its
// script from the first place. Each is quoted anew from its value and not copied from the runner's
// line.
TEST(RunnerRestart, TheAppsOwnArgumentsComeFirstQuotedAndAFailedStartChangesNoStatus) {
  auto runner = Runner::copy(
      u"-n --after-pid 77 --restart " + quoted(APP) +
      u" \"--restart-arg=C:\\a b\\app.py\" --restart-arg= --restart-arg=say\"\\\"\"hi");
  runner.api.tool = {0, false, 0, std::string(DRY_RUN_NOTICE) + "\n"};
  runner.api.start_app_error = 2;
  EXPECT_EQ(runner.run(), 0);
  EXPECT_TRUE(runner.api.output.ends_with("dry run\napp not restarted: " + os_text(2) + "\n"));
  EXPECT_EQ(
      runner.api.app_line,
      quoted(APP) + u" \"C:\\a b\\app.py\" \"\" \"say\\\"hi\" --factory-reset-outcome=dry-run");
}

// When the app does not start, nobody reads its command line, so the error is put into the report
// and waits there for the next start by hand. The report was already in place when the start was
// tried, hence it is written a second time.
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
  // The added key is the last of the header, directly above the blank line.
  EXPECT_TRUE(report.substr(0, report.find("\n\n")).ends_with("\nrestart error: " + os_text(2)));
  EXPECT_TRUE(report.ends_with("reset completed\napp not restarted: " + os_text(2) + "\n"));
  EXPECT_EQ(r.api.created.size(), 2U) << "each write through a temporary file of its own";
  // The second over the first: a report, so it is replaced.
  EXPECT_EQ(std::count(r.api.calls.begin(), r.api.calls.end(), "move file"), 3);
}

// An interpreter started without its script would open a prompt or end at once instead of being
// the app, and the tool started as the app would reset without being asked. The first is fine once
// an argument follows; the second is refused in either case.
TEST(RunnerOptions, AnInterpreterOrTheToolIsNeverRestartedAsTheApp) {
  struct Case {
    std::vector<std::u16string> restart;  // --restart and what follows it
    std::string refusal;                  // empty: accepted
  };
  const std::string script = "bad usage: --restart names an interpreter (";
  const Case cases[] = {
      {{u"C:\\Program Files\\nodejs\\node.exe"},
       script + "node.exe): pass its script first with --restart-arg="},
      {{u"C:\\Python312\\PYTHONW.EXE"},
       script + "PYTHONW.EXE): pass its script first with --restart-arg="},
      {{u"C:\\Program Files\\Corvantix\\electron.exe"},
       script + "electron.exe): pass its script first with --restart-arg="},
      {{u"C:\\Program Files\\nodejs\\node.exe", u"--restart-arg=C:\\app\\main.js"}, ""},
      {{u"C:\\Program Files\\nodejs\\nodejs.exe"}, ""},
      {{u"C:\\Other\\Factory_Reset.exe", u"--restart-arg=x"},
       "bad tool path: --restart names factory_reset.exe: the tool is never the app"},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> arguments = {u"--reset", u"--after-pid", u"9", u"--restart"};
    arguments.insert(arguments.end(), c.restart.begin(), c.restart.end());
    const auto parsed = parse_options(arguments);
    const auto* refused = std::get_if<UsageError>(&parsed);
    // An accepted line leaves a null pointer here and compares as an empty string, in line with
    // the table.
    EXPECT_EQ(refused ? std::string(refused->prefix) + refused->reason : "", c.refusal)
        << utf16_to_utf8_lossy(c.restart.front());
  }
  // Goes through the real list, so a name added to it is tested with no argument after it.
  for (const std::u16string_view interpreter : INTERPRETERS) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(
        parse_options({u"--reset", u"--after-pid", u"9", u"--restart",
                       u"C:\\x\\" + std::u16string(interpreter)})));
  }
}

// The lock in the user's local app-data folder, as the fake's environment names it.
const std::u16string LOCK =
    u"\\\\?\\C:\\Users\\Zoë\\AppData\\Local\\com.corvantix.desktop.factory-reset.lock";

// Two resets at once could restart the app while the other still removes its files, so a lock file
// in the user's folder lets one through. It is opened before anything is created, kept until the
// last step and removed with its handle, and it holds the owner's id for the others to name.
TEST(RunnerLock, OneResetOfTheUsersAppAtATimeHeldToTheEnd) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> errors;  // each open of the lock in turn, then it opens
    std::optional<std::u16string> folder;
    std::string holder;
    int status;
    std::string line;  // the refusal; empty: the run goes ahead
  };
  const std::string under_way = "reset under way: another reset of this user's app is running";
  const std::string cannot = "not started: cannot open the lock file ";
  const std::string shown =
      "C:\\Users\\Zoë\\AppData\\Local\\com.corvantix.desktop.factory-reset.lock";
  // Twelve failures in a row last longer than the runner keeps trying, so the lock counts as held;
  // the three or fewer in the cases that go ahead are outlasted.
  const std::vector<std::uint32_t> held(12, WIN32_ERROR_SHARING_VIOLATION);
  const Case cases[] = {
      {"free", {}, std::nullopt, "", 0, ""},
      // An app's start-up check holds it for a moment; a holder's file going as it closes.
      {"held for a moment", {32, 32, 32}, std::nullopt, "", 0, ""},
      {"delete pending", {5}, std::nullopt, "", 0, ""},
      {"held by another reset", held, std::nullopt, "777", RESET_UNDER_WAY_STATUS,
       under_way + " (pid 777)"},
      {"its pid unreadable", held, std::nullopt, "", RESET_UNDER_WAY_STATUS, under_way},
      {"a read-only leftover", std::vector<std::uint32_t>(12, 5), std::nullopt, "", 2,
       cannot + shown + ": " + os_text(5)},
      {"a folder's own error", {3}, std::nullopt, "", 2, cannot + shown + ": " + os_text(3)},
      {"no LOCALAPPDATA",
       {},
       u"",
       "",
       2,
       cannot + "%LOCALAPPDATA%\\com.corvantix.desktop.factory-reset.lock: " + os_text(203)},
      {"a relative LOCALAPPDATA",
       {},
       u"Local",
       "",
       2,
       cannot + "Local\\com.corvantix.desktop.factory-reset.lock: " + os_text(161)},
  };
  for (const bool hand_off : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (hand_off ? " in a hand-off" : " in place"));
      Runner runner(u"--reset --report " + quoted(REPORT) +
                    (hand_off ? u" --after-pid 77 --restart " + quoted(APP) : u""));
      if (hand_off) {
        runner.as_copy();
      }
      runner.api.lock_errors = c.errors;
      runner.api.lock_holder = c.holder;
      // No value leaves the fake's environment as it is, an empty one takes the variable away, and
      // another text replaces it.
      if (c.folder) {
        if (c.folder->empty()) {
          runner.api.environment.erase(u"LOCALAPPDATA");
        } else {
          runner.api.environment[u"LOCALAPPDATA"] = *c.folder;
        }
      }
      runner.api.written[std::u16string(LONG_REPORT)] = "outcome: failed\n";
      runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
      EXPECT_EQ(runner.run(), c.status);
      if (!c.line.empty()) {
        // Before "ready", and before anything is run, created or removed.
        EXPECT_EQ(runner.api.output, c.line + "\n");
        EXPECT_FALSE(runner.ran("create file") || runner.ran("run tool") ||
                     runner.ran("start app"));
        EXPECT_EQ(runner.report(), "outcome: failed\n");
        EXPECT_TRUE(runner.files.deleted.empty());
        if (c.status == RESET_UNDER_WAY_STATUS) {
          // The fake's clock is taken to start at 1000, so the difference is the time spent on
          // trying.
          EXPECT_GE(runner.api.tick - 1000, LOCK_RETRY_MS) << "tried again for a while";
        }
        continue;
      }
      EXPECT_EQ(runner.api.lock_path, LOCK);
      EXPECT_TRUE(report_keys(runner.report())["outcome"] == "completed");
      // It held the lock from before "ready" to the last step, and wrote its pid.
      const auto& calls = runner.api.calls;
      // Searches from the back, as every try is logged and the last one is the open that worked.
      // base() points one past the entry found, so one is taken off to get to the entry itself.
      const auto opened = std::find(calls.rbegin(), calls.rend(), "open lock").base() - 1;
      ASSERT_NE(opened, calls.end());
      EXPECT_EQ(*std::next(opened), "write file");
      EXPECT_LT(opened, std::find(calls.begin(), calls.end(), "create file"));
      EXPECT_EQ(calls.back(), "close file");
      // Compared with the last entry, the close of the lock. A step that is missing from the log
      // gives end() and fails the check too.
      EXPECT_LT(std::find(calls.begin(), calls.end(), hand_off ? "start app" : "move file"),
                calls.end() - 1);
      EXPECT_FALSE(runner.api.written.contains(LOCK)) << "gone with its handle";
    }
  }
  // The pid the others read.
  Runner runner(u"-n");
  runner.api.tool = {0, false, 0, folder_line() + std::string(DRY_RUN_NOTICE) + "\n"};
  // Read while the tool runs, since the lock and its contents are gone when run() returns.
  runner.api.when_tool_runs = [&] { EXPECT_EQ(runner.api.written[LOCK], "4321"); };
  EXPECT_EQ(runner.run(), 0);
}

// The app's install folder, and the runner in it, by identity.
const std::u16string INSTALL = u"C:\\Program Files\\Corvantix";

// Another window of the same installation would lose its data while it runs, so the reset is
// refused and the processes are named. What counts as a copy is narrow: the same exe, in or below
// the runner's folder, of this user and session, still running, and not one of the app's own
// family.
TEST(RunnerOtherCopies, NoCopyOfTheAppInTheRunnersFolderRunsBesideAReset) {
  const std::u16string app(APP);
  struct Case {
    std::string name;
    std::map<std::uint32_t, FakeProcess> processes;
    std::string line;  // the refusal; empty: it goes ahead
    std::u16string self = u"C:\\Program Files\\Corvantix\\start_factory_reset.exe";
    std::u16string image = std::u16string(APP);
    std::map<std::uint32_t, std::uint32_t> sessions = {};
    std::map<ProcessHandle, std::optional<bool>> users = {};
  };
  const auto copies = [](std::string_view pids) {
    return "other copies of the app: " + std::string(pids) + ": close them, then reset";
  };
  // A user that cannot be read counts as the same one, so the doubt leads to a refusal. In the
  // case of the reused id the child is older than its supposed parent, which makes it a stranger
  // and therefore a copy.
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
    runner.api.self = c.self;
    // copy() has already set up the handshake with the default exe. After self was changed it has
    // to be set up again, or the starter's exe would no longer match.
    runner.as_copy();
    runner.api.app_image = c.image;
    runner.api.identities[c.image] = {0, 7, 42};
    runner.api.identities[INSTALL] = {0, 7, 1};
    // The same identity as INSTALL, so both texts name one folder. The others get numbers of their
    // own, which lets the search go up from the app's exe to the root without a false match.
    runner.api.identities[u"C:\\PROGRA~1\\CORVAN~1"] = {0, 7, 1};
    runner.api.identities[INSTALL + u"\\app-1.2"] = {0, 7, 2};
    runner.api.identities[u"C:\\Tools"] = {0, 7, 3};
    runner.api.identities[u"C:\\Program Files"] = {0, 7, 4};
    runner.api.identities[u"C:\\"] = {0, 7, 5};
    runner.api.others.insert(c.processes.begin(), c.processes.end());
    runner.api.sessions = c.sessions;
    runner.api.users = c.users;
    runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
    const int status = runner.run();
    if (c.line.empty()) {
      EXPECT_EQ(status, 0);
      // "ready" comes first in the output, so no warning about copies was printed before it.
      EXPECT_TRUE(runner.api.output.starts_with("ready\n")) << runner.api.output;
      continue;
    }
    EXPECT_EQ(status, OTHER_COPIES_STATUS);
    EXPECT_EQ(runner.api.output, c.line + "\n");
    EXPECT_FALSE(runner.ran("create file") || runner.ran("run tool") || runner.ran("start app"));
  }

  // A launcher or watchdog of the same exe above the app is the app's own.
  auto launched = Runner::copy(u"--reset --after-handle 136 --restart " + quoted(APP));
  launched.api.handles[136] = {HandleKind::other_process, 77};
  launched.api.identities[INSTALL] = {0, 7, 1};
  // The app at 100 has a parent with the same exe from 90, older than itself, so the parent is
  // accepted as its launcher.
  launched.api.others[77] = {60, 100, 0, app};
  launched.api.others[60] = {1, 90, 0, app};
  launched.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  EXPECT_EQ(launched.run(), 0) << launched.api.output;
  // Not an ancestor when created after the app: its id names another process.
  launched = Runner::copy(u"--reset --after-handle 136 --restart " + quoted(APP));
  launched.api.handles[136] = {HandleKind::other_process, 77};
  launched.api.identities[INSTALL] = {0, 7, 1};
  launched.api.others[77] = {60, 100, 0, app};
  launched.api.others[60] = {1, 110, 0, app};
  EXPECT_EQ(launched.run(), OTHER_COPIES_STATUS);
  EXPECT_EQ(launched.api.output, "other copies of the app: pid 60: close them, then reset\n");

  // A handle that tells no process: not looked for, and the report says so.
  auto unknown = Runner::copy(u"--reset --after-handle 136 --restart " + quoted(APP) +
                              u" --report " + quoted(REPORT));
  unknown.api.handles[136] = {HandleKind::other_process, 0};
  unknown.api.identities[INSTALL] = {0, 7, 1};
  unknown.api.others[900] = {1, 10, 0, app};
  unknown.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  EXPECT_EQ(unknown.run(), 0);
  // With no process id the app cannot be told from its copies, so none is reported, not even
  // process 900. The note goes into the report because an app that waits for "ready" must not get
  // another line before it.
  EXPECT_TRUE(unknown.report().find("\nother copies of the app were not looked for: its handle "
                                    "does not tell its process\n") != std::string::npos);
  EXPECT_EQ(unknown.api.output.find("not looked for"), std::string::npos) << "ready stands alone";
}

// The early search finds no copies, as this one is started later. When the file turns out to be
// held, the holder's exe is compared with the app's, so the user is told to close the app and not
// to look for another program.
TEST(RunnerOtherCopies, AFileHeldByACopyOfTheAppIsSaidToBe) {
  auto runner = Runner::copy(u"--reset --after-pid 77 --retry-for 0 --restart " + quoted(APP) +
                             u" --report " + quoted(REPORT));
  runner.api.tool = {0, false, 101, failure("Sharing violation. (os error 32)")};
  runner.api.files = {{long_path("corvantix.db"), 0}};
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

// A shell between the app and the runner can change the quoting, swallow the output or wait for
// the wrong process, and without a pipe the app cannot read "ready". Both are found out before the
// copy is made. The starter is process 1200 in the fake.
TEST(RunnerHandOver, TheFirstRunnerIsStartedByTheAppWithAPipe) {
  struct Case {
    std::string name;
    std::u16string parent_image;
    std::uint64_t parent_created;
    bool pipe;
    std::string line;  // the refusal; empty: it starts its copy
    std::u16string app = u"--after-pid 77";
    std::optional<std::u16string> comspec = std::nullopt;
  };
  const auto through = [](std::string_view exe) {
    return "bad usage: started through " + std::string(exe) +
           " (pid 1200), not by the app: start start_factory_reset.exe directly";
  };
  const std::string no_pipe =
      "bad usage: standard output is not a pipe: the app must read ready from a pipe";
  // The runner was created between 50 and 600 on the fake's clock, so a parent from 600 cannot
  // have started it. In the last case both faults are there and the shell is the one reported.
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
    runner.api.handles[136] = {HandleKind::other_process, 1200};
    runner.api.others[1200] = {4, c.parent_created, 0, c.parent_image};
    runner.api.output_pipe = c.pipe;
    if (c.comspec) {
      runner.api.environment[u"COMSPEC"] = *c.comspec;
      // COMSPEC and the parent's exe get one identity, so an unusual command interpreter is
      // recognised as a file, without its name being known.
      runner.api.identities[long_form(*c.comspec)] = {0, 7, 66};
      runner.api.identities[c.parent_image] = {0, 7, 66};
    }
    // The copy says "ready" and it gets through, so an accepted case ends with 0 as soon as the
    // copy has been started.
    runner.api.copies = {{0, true, true, 0}};
    const int status = runner.run();
    if (c.line.empty()) {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(runner.ran("copy"));
      continue;
    }
    // Refused as bad usage with the usage text, since the mistake lies in how the app starts the
    // runner; it does not even get a handle to its own process.
    EXPECT_EQ(status, USAGE_STATUS);
    EXPECT_EQ(runner.api.output, c.line + "\n");
    EXPECT_TRUE(runner.api.error.ends_with(USAGE_TEXT));
    EXPECT_FALSE(runner.ran("copy") || runner.ran("share own process"));
  }
  // In place, run by hand from a console: neither is asked.
  Runner by_hand(u"-n");
  by_hand.api.others[1200] = {4, 50, 0, u"C:\\Windows\\system32\\cmd.exe"};
  by_hand.api.output_pipe = false;
  by_hand.api.tool = {0, false, 0, folder_line() + std::string(DRY_RUN_NOTICE) + "\n"};
  EXPECT_EQ(by_hand.run(), 0);
  // Nor by the copy, which the first runner started with pipes of its own.
  auto copy = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP));
  copy.api.others[1200] = {4, 50, 0, u"C:\\Windows\\system32\\cmd.exe"};
  copy.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  EXPECT_EQ(copy.run(), 0);
}

// The early check cannot see what appears while the tool runs, so the file at the report's name is
// examined once more when it is in the way of the move. A report or an empty file is replaced, and
// anything else stays and is reported as an error.
TEST(RunnerReport, ReplacesOnlyAReportToTheEnd) {
  const std::u16string report(LONG_REPORT);
  struct Case {
    std::string name;
    std::function<void(FakeRunnerApi&)> appear;  // while the app is gone
    std::vector<std::uint32_t> moves;            // each move's error in turn
    // nullopt and "" mean different things here. The first expects this run's report in place; the
    // second expects a refusal without comparing contents, as for a folder.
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
    // Runs after the old report was checked and before the new one is moved, which is the gap this
    // test is about.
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
    // The reset itself went well, and the app hears so in the same command line that carries the
    // report's error.
    EXPECT_NE(runner.api.app_line.find(u" --factory-reset-outcome=completed "),
              std::u16string::npos);
    EXPECT_EQ(runner.files.deleted.back(), PARTIAL) << "no temporary file is left";
  }
}

// The runner may be ended from outside at any moment, so the temporary file is tied to its handle:
// marked for deletion on closing right after it is created, and released from that just before the
// move. In between, the system cleans up.
TEST(RunnerReport, TheTemporaryFileGoesWithTheRunnerUntilItIsMovedIntoPlace) {
  auto runner = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP) + u" --report " +
                             quoted(REPORT));
  runner.api.tool = {0, false, 0, folder_line() + std::string(COMPLETION_LINE) + "\n"};
  // Ended while the app is waited for: its handle closes and the file goes.
  runner.api.when_tool_runs = [&] {
    EXPECT_EQ(std::count(runner.api.delete_on_close.begin(), runner.api.delete_on_close.end(),
                         runner.api.delete_on_close.front()),
              1);
    // The handle marked last belongs to the temporary file, and it is still among the open ones
    // while the tool runs.
    EXPECT_EQ(runner.api.open_files.at(runner.api.delete_on_close.back()), PARTIAL);
  };
  EXPECT_EQ(runner.run(), 0);
  const auto& calls = runner.api.calls;
  const auto created = std::find(calls.begin(), calls.end(), "create file");
  EXPECT_EQ(*std::next(created), "dispose") << "marked at once";
  const auto kept = std::find(calls.begin(), calls.end(), "keep");
  ASSERT_NE(kept, calls.end());
  EXPECT_EQ(*std::next(kept), "close file");
  // The move needs the file closed, and closing it with the mark still set would delete it, so the
  // three steps cannot change places.
  EXPECT_EQ(*std::next(kept, 2), "move file") << "kept only just before the move";

  // Where it cannot be marked, there is no report rather than one that may stay behind.
  auto unmarked = Runner::copy(u"--reset --after-pid 77 --restart " + quoted(APP) + u" --report " +
                               quoted(REPORT));
  unmarked.api.dispose_error = 87;
  EXPECT_EQ(unmarked.run(), REPORT_PATH_STATUS);
  EXPECT_EQ(
      unmarked.api.output,
      "report path not usable: cannot create a file beside the report: " + os_text(87) + "\n");
  // The file exists when marking it fails, so closing the handle would not remove it; it is
  // deleted by its name instead.
  EXPECT_EQ(unmarked.files.deleted, std::vector<std::u16string>{PARTIAL});
}

}  // namespace
}  // namespace fr::runner
