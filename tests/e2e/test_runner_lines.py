"""The runner as the plain C stand-in app starts it, with an exact command line in
which an app's code made a slip. Each slip is refused before "ready": one line on
standard output, which is all the app reads, the status, and every file as it was
(the app's files listed under What it does, the file at the report path, no temporary
file left), the app not started again. The same line with the slip corrected runs: a dry run whose
report is at the path given, the app started again. Then the hand-off of a reset, with
what can happen to it while the runner waits for the app.
"""

import contextlib
import os
import re
import shutil
import signal
import time
import unittest

from harness import CREDENTIAL_TARGETS, LOCAL_FILES, kill_group, processes_of
from runner_harness import (AFTER_READY, APP, INSTALL_DIR, RESTARTED_RECORD, RUNNER,
                            STAND_IN_TOOL_DIR, RunnerTestCase)

REPORT_DIR = "C:\\Berichte für Zoë"
R_TXT = REPORT_DIR + "\\r.txt"
# The app's current folder: where a relative report would go.
APP_CWD = "C:\\app cwd"
# The stand-in app puts its process id here, in as many digits.
APP_PID = "{APP_PID}"
LINE_FILE = "C:\\e2e-io\\runner line.txt"
OLD_REPORT = b"outcome: old\nfrom an earlier run\n"
# Windows' limit on a command line, its NUL included; the runner refuses a line
# of one unit less, which may have been cut to fit.
LONGEST_COMMAND_LINE = 32767
# The hand-off rows' --time-limit: each row waits past it once the app has ended.
TIME_LIMIT = 5
TOOL = INSTALL_DIR + "\\factory_reset.exe"
# Where an app's interpreters are installed.
RUNTIMES = "C:\\runtimes"
# After "ready", the runner the app started ends at once, with status 0.
AFTER_READY_0 = re.compile(rb"\Aapp: ready\n(?:runner status 0\n)?app: exiting\n\Z")

NO_MODE = "no mode: give --reset for a reset or -n for a dry run"
CUT = "bad usage: the command line is as long as Windows allows, so it may have been cut"
REPORT_PATH = "bad usage: --report takes an absolute path that names one file: "
NOT_A_REPORT = "report path not usable: a file that is not a report is there"


def quoted(path):
    return f'"{path}"'


def command(mode=" -n", report=quoted(R_TXT), pid=APP_PID, restart=quoted(APP), own=""):
    """The app's line for the runner; each part as written, quotes included."""
    return (f'"{RUNNER}"{mode} --after-pid {pid} --restart {restart}{own} --report {report}')


def reset_line(restart=quoted(APP), own="", tool=""):
    """A reset handed off by pid, with the hand-off rows' time limit."""
    return command(" --reset", restart=restart, own=f" --time-limit {TIME_LIMIT}{own}") + tool


def units(line):
    return len(line.encode("utf-16-le")) // 2


def padded(line, length):
    """The line, tab-padded to `length` UTF-16 units; the padding is no argument."""
    return line + "\t" * (length - units(line))


class LineTestCase(RunnerTestCase):
    """The stand-in app, its line, and the folders where the runner could leave
    something."""

    def setUp(self):
        super().setUp()
        self.wp.seed(LOCAL_FILES)
        for folder in (REPORT_DIR, APP_CWD):
            shutil.rmtree(self.wp.to_unix(folder), ignore_errors=True)
            os.makedirs(self.wp.to_unix(folder))

    def put(self, files):
        """Windows path (or a Unix path under the report folder) -> bytes, or None for
        a folder."""
        for path, content in files.items():
            unix = path if path.startswith("/") else self.wp.to_unix(path)
            if content is None:
                os.makedirs(unix, exist_ok=True)
            else:
                with open(unix, "wb") as f:
                    f.write(content)

    def snapshot(self):
        """Every folder and file where the runner could leave something: the app's
        folder, the report's, the install folder, the app's current folder."""
        state = {}
        for root in (self.wp.app_dir()[0], REPORT_DIR, INSTALL_DIR, APP_CWD):
            top = self.wp.to_unix(root)
            for folder, folders, files in os.walk(top):
                for name in folders:
                    state[os.path.join(folder, name)] = None
                for name in files:
                    with open(os.path.join(folder, name), "rb") as f:
                        state[os.path.join(folder, name)] = f.read()
        return state

    def start(self, line, linger, env=None, **app):
        """The stand-in app (see RunnerTestCase.app for `app`) starts the runner with
        `line`: what the app printed."""
        with open(self.wp.to_unix(LINE_FILE), "wb") as f:
            f.write(line.encode("utf-16-le"))
        printed, group = self.app("line", RUNNER, LINE_FILE, str(linger),
                                  cwd=self.wp.to_unix(APP_CWD), **app, **(env or {}))
        self.addCleanup(kill_group, group)
        return printed


class RunnerLineTests(LineTestCase):
    """Each test is a table of slips, each with its line and refusal, and of the
    same lines with the slip corrected."""

    def assert_refused(self, line, refusal, status, files=None):
        """`refusal`: the runner's line, or a pattern of it."""
        self.setUp()
        self.put(files if files is not None else {R_TXT: OLD_REPORT})
        before = self.snapshot()
        printed = self.start(line, linger=60)
        # The first line and nothing after it, then the status of the ended runner.
        said = re.escape(refusal) if isinstance(refusal, str) else refusal.pattern
        self.assertRegex(printed.decode("utf-8"),
                         f'\\Aapp: read "{said}\n"\nrunner status {status}\napp: exiting\n\\Z')
        self.assertEqual(self.snapshot(), before, "every file as it was, none left")
        # The runner has ended: it started nothing.
        self.assertFalse(os.path.exists(self.wp.to_unix(RESTARTED_RECORD)))

    def assert_runs(self, line, report=R_TXT, files=None, own_args=(), restarted=True):
        """A dry run: its report at `report`, the app started again with the path as
        given. Its keys, without the ones that every report has."""
        self.setUp()
        self.put(files if files is not None else {R_TXT: OLD_REPORT})
        before = self.snapshot()
        printed = self.start(line, linger=0)
        # After "ready" the outcome is in the report and the restart, not in a status.
        self.assertRegex(printed, AFTER_READY)
        self.wait_for_the_runner()
        self.assertEqual(self.restarts(restarted),
                         [[*own_args, "--factory-reset-outcome=dry-run",
                           f"--factory-reset-report={report}"]] if restarted else [])
        keys, text = self.report(report)
        self.assertEqual({k: keys.pop(k, None) for k in ("outcome", "exit status", "folder")},
                         {"outcome": "dry-run", "exit status": "0",
                          "folder": self.wp.app_dir()[0]}, text)
        after = self.snapshot()
        after.pop(self.wp.to_unix(report))
        before.pop(self.wp.to_unix(report), None)
        self.assertEqual(after, before, "nothing else changed, no temporary file left")
        return keys

    def test_a_mode_run_into_its_neighbour_is_no_mode(self):
        """A "-n" that is not an argument of its own, and no other mode: no reset."""
        program = quoted(RUNNER)
        rest = command("")[len(program):]
        slips = [
            ("no space after the quote", program + "-n" + rest),
            ("--dry-run after the quote", program + "--dry-run" + rest),
        ] + [(f"{name} after the quote", program + separator + "-n" + rest)
             for name, separator in (("LF", "\n"), ("CR", "\r"), ("VT", "\v"),
                                     ("U+00A0", "\u00a0"))] + [
            ("-n after the report's quote", command("", report=quoted(R_TXT) + "-n")),
            ("-n inside the report's quotes", command("", report=quoted(R_TXT + " -n"))),
        ]
        for case, line in slips:
            with self.subTest(slip=case):
                self.assert_refused(line, NO_MODE, 64)
        controls = [("-n apart", command(" -n")), ("--dry-run apart", command(" --dry-run")),
                    ("-n apart after the report", command("", report=quoted(R_TXT) + " -n"))]
        for case, line in controls:
            with self.subTest(control=case):
                self.assert_runs(line)

    def test_a_line_that_may_have_been_cut(self):
        """The mode comes first, so only the length can refuse. Wine itself cuts a
        longer line to 32,766 units."""
        for length in (LONGEST_COMMAND_LINE - 1, LONGEST_COMMAND_LINE + 29):
            with self.subTest(units=length):
                self.assert_refused(padded(command(" -n"), length), CUT, 64)
        with self.subTest(control=LONGEST_COMMAND_LINE - 2):
            self.assert_runs(padded(command(" -n"), LONGEST_COMMAND_LINE - 2))

    def test_a_report_path_that_names_another_file(self):
        """A dry run whose report would overwrite the app's database or an exe, or a
        path that Windows would take for another file or a device."""
        database = self.wp.app_dir()[0] + "\\" + LOCAL_FILES[0]
        dot = self.wp.to_unix(REPORT_DIR) + "/dot."
        slips = [
            ("the app's database", quoted(database),
             "bad usage: --report cannot be written there: it names one of the app's own files"),
            ("the app's exe", quoted(APP),
             "bad usage: --report cannot be written there: it names an .exe or a .dll"),
            # Windows drops the dot: the report would go into "dot".
            ("a folder ending in a dot", quoted(REPORT_DIR + "\\dot.\\r.txt"),
             REPORT_PATH + "a name in it ends in a dot or a space"),
            ("a device", quoted(REPORT_DIR + "\\nul"),
             REPORT_PATH + "a name in it is a device's (CON, NUL, COM1, LPT1, ...)"),
        ]
        both_folders = {REPORT_DIR + "\\dot": None, dot: None, R_TXT: OLD_REPORT}
        for case, report, refusal in slips:
            with self.subTest(slip=case):
                self.assert_refused(command(" -n", report=report), refusal, 64,
                                    files=both_folders)
        for report in (REPORT_DIR + "\\corvantix.db.txt", REPORT_DIR + "\\corvantix.exe.txt",
                       REPORT_DIR + "\\dot\\r.txt", REPORT_DIR + "\\null"):
            with self.subTest(control=report):
                self.assert_runs(command(" -n", report=quoted(report)), report=report,
                                 files=both_folders)

    def test_an_old_file_at_the_report_path_is_left_as_it_was(self):
        """A refusal before "ready" leaves the old report; a file that is not a report
        is never replaced."""
        not_opened = ("not started: cannot open the app's process: "
                      f"{self.wp.message(87)} (os error 87)")
        # The temporary name beside it (25 units longer) is longer than a name can be.
        too_long = REPORT_DIR + "\\" + "r" * 236 + ".txt"
        fits = REPORT_DIR + "\\" + "r" * 226 + ".txt"
        # Windows says that the name is too long (206); Wine 8 that it is not found (2).
        beside = re.compile(re.escape(
            "report path not usable: cannot create a file beside the report: ") + "(?:" + "|".join(
                re.escape(f"{self.wp.message(code)} (os error {code})") for code in (206, 2))
            + ")")
        slips = [
            ("no such app process", command(" -n", pid="99999"), not_opened, 2, R_TXT),
            ("a temporary name too long", command(" -n", report=quoted(too_long)), beside, 65,
             too_long),
            ("not a report", command(" -n"), NOT_A_REPORT, 65, R_TXT),
        ]
        for case, line, refusal, status, report in slips:
            with self.subTest(slip=case):
                old = b"not a report\n" if case == "not a report" else OLD_REPORT
                self.assert_refused(line, refusal, status, files={report: old})
        controls = [("the app's own process, an old report", R_TXT, OLD_REPORT),
                    ("a temporary name that fits", fits, OLD_REPORT),
                    ("an empty file", R_TXT, b"")]
        for case, report, old in controls:
            with self.subTest(control=case):
                self.assert_runs(command(" -n", report=quoted(report)), report=report,
                                 files={report: old})

    def test_the_runners_own_argument_is_not_the_apps(self):
        self.assert_refused(
            command(" -n", own=' "--restart-arg=--factory-reset-outcome=completed"'),
            "bad usage: a --restart-arg= value begins with factory-reset-, as the runner's own "
            "arguments do: drop the runner's arguments before passing on the app's own", 64)
        with self.subTest(control="an argument of the app's own"):
            self.assert_runs(command(" -n", own=' "--restart-arg=--outcome=completed"'),
                             own_args=["--outcome=completed"])

    def test_a_relative_report_is_refused_on_standard_output(self):
        """The app reads standard output only: it sees why, and nothing lands in its
        current folder."""
        self.assert_refused(command(" -n", report="rel.txt"),
                            REPORT_PATH + "it is not absolute (C:\\... or \\\\server\\share\\...)",
                            64)
        with self.subTest(control="absolute"):
            self.assert_runs(command(" -n", report=quoted(APP_CWD + "\\rel.txt")),
                             report=APP_CWD + "\\rel.txt", files={})

    def test_a_restart_that_fails_is_in_the_report(self):
        missing = "C:\\nope\\app.exe"
        keys = self.assert_runs(command(" -n", restart=quoted(missing)), restarted=False)
        self.assertEqual(keys.get("restart error"), f"{self.wp.message(3)} (os error 3)")
        with self.subTest(control="the app's exe"):
            keys = self.assert_runs(command(" -n"))
            self.assertNotIn("restart error", keys)


class HandOffTests(LineTestCase):
    """A reset handed off by pid, with the app's data and credentials in place and a
    short time limit, waited past once the app has ended. A refusal before "ready"
    leaves every file and credential as it was and the app not started again. A
    hand-off that goes on leaves the app's data and credentials gone, the app started
    again once, and nothing else changed but the report's path; unless its runner's
    copy is ended, which leaves no report, no temporary file and no restart."""

    def setUp(self):
        super().setUp()
        self.addCleanup(lambda: [self.wp.cred_delete(t) for t in CREDENTIAL_TARGETS])

    def stored(self):
        return {t for t in CREDENTIAL_TARGETS if self.wp.cred_exists(t)}

    def copy_app(self, path):
        """The stand-in app at `path` too, for this test."""
        unix = self.wp.to_unix(path)
        if not os.path.exists(unix):
            shutil.copy(self.wp.to_unix(APP), unix)
            self.addCleanup(os.remove, unix)

    def row(self, line, linger, files=None, **start):
        """The app starts the runner with `line`, with `files` (an old report by
        default) in place: what the app printed, and every file before it ran."""
        super().setUp()
        self.wp.seed_targets()
        self.put({R_TXT: OLD_REPORT} if files is None else files)
        before = self.snapshot()
        printed = self.start(line, linger, **start)
        time.sleep(TIME_LIMIT + 1)
        self.wait_for_the_runner()
        return printed, before

    def assert_refused(self, line, refusal, status, **start):
        """`refusal`: the runner's line, or a pattern of it."""
        printed, before = self.row(line, 60, **start)
        said = re.escape(refusal) if isinstance(refusal, str) else refusal.pattern
        self.assertRegex(printed.decode("utf-8"),
                         f'\\Aapp: read "{said}\n"\nrunner status {status}\napp: exiting\n\\Z')
        self.assertEqual(self.snapshot(), before, "every file as it was, none left")
        self.assertEqual(self.restarts(False), [], "the app is not started again")
        self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS))

    def assert_completed(self, line, own_args=(), placed=None, report_error=None, linger=0,
                         **start):
        """The reset completed. This run's report replaced the old one, unless
        `report_error` (the restarted app's argument in its place): then `placed`
        (put after "ready": Windows path -> bytes, or None for a folder) is there."""
        printed, before = self.row(line, linger, **start)
        self.assertRegex(printed, AFTER_READY_0)
        self.assertEqual(self.restarts(True), [[
            *own_args, "--factory-reset-outcome=completed",
            f"--factory-reset-report-error={report_error}" if report_error
            else f"--factory-reset-report={R_TXT}"]], "the app is started again once")
        expected = {path: content for path, content in before.items()
                    if path not in self.app_data() and path != self.wp.to_unix(R_TXT)}
        expected.update({self.wp.to_unix(path): content for path, content in
                         (placed or {}).items()})
        after = self.snapshot()
        if not report_error:
            keys, text = self.report(R_TXT)
            self.assertEqual(keys.get("outcome"), "completed", text)
            after.pop(self.wp.to_unix(R_TXT))
        self.assertEqual(after, expected, "the report's path alone changed, no temporary file")
        self.assertEqual(self.stored(), set())

    def app_data(self):
        return {os.path.join(self.wp.app_dir()[1], name) for name in LOCAL_FILES}

    def test_a_shell_that_is_the_app_is_not_refused(self):
        """An app whose exe is named as a shell, and that starts the runner itself."""
        for name in ("powershell.exe", "pwsh.exe", "cmd.exe"):
            with self.subTest(app=name):
                exe = INSTALL_DIR + "\\" + name
                self.copy_app(exe)
                self.assert_completed(reset_line(restart=quoted(exe)), exe=exe)

    def test_an_interpreter_is_restarted_with_its_script(self):
        """An interpreter restarted without its script would start bare, as a
        prompt or not at all."""
        os.makedirs(self.wp.to_unix(RUNTIMES), exist_ok=True)
        # Any case; the line names it as the path does.
        for name in ("python.exe", "electron.exe", "JavaW.EXE"):
            with self.subTest(slip=name):
                self.copy_app(RUNTIMES + "\\" + name)
                self.assert_refused(reset_line(restart=quoted(RUNTIMES + "\\" + name)),
                                    f"bad usage: --restart names an interpreter ({name}): pass "
                                    "its script first with --restart-arg=", 64)
        script = "C:\\app\\app.py"
        controls = [("python.exe", f' "--restart-arg={script}"', [script]),
                    ("nodejs.exe", "", [])]
        for name, own, own_args in controls:
            with self.subTest(control=name):
                self.copy_app(RUNTIMES + "\\" + name)
                self.assert_completed(reset_line(restart=quoted(RUNTIMES + "\\" + name), own=own),
                                      own_args=own_args)

    def test_the_tool_is_never_the_app(self):
        """A restart of the tool would be a second reset, its outcome taken for the
        app's."""
        linked = "C:\\linked\\corvantix.exe"
        os.makedirs(self.wp.to_unix("C:\\linked"), exist_ok=True)
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.wp.to_unix(linked))
        os.link(self.wp.to_unix(TOOL), self.wp.to_unix(linked))
        own_exe = "bad tool path: it is the app's own exe (--restart)"
        slips = [
            ("the tool beside the runner", reset_line(restart=quoted(TOOL)), own_exe),
            ("the tool, given", reset_line(restart=quoted(TOOL), tool=" " + quoted(TOOL)), own_exe),
            ("the tool, linked under another name", reset_line(restart=quoted(linked)), own_exe),
            ("another factory_reset.exe",
             reset_line(restart=quoted(STAND_IN_TOOL_DIR + "\\factory_reset.exe")),
             "bad tool path: --restart names factory_reset.exe: the tool is never the app"),
        ]
        for case, line, refusal in slips:
            with self.subTest(slip=case):
                self.assert_refused(line, refusal, 64)
        with self.subTest(control="the app's exe"):
            self.assert_completed(reset_line(tool=" " + quoted(TOOL)))

    def test_a_mark_without_its_handshake(self):
        """A mark too long to read is a mark still: nothing starts a copy or a reset."""
        self.assert_refused(reset_line(),
                            "bad usage: the runner's copy was started without its handshake", 64,
                            env={"START_FACTORY_RESET_FIRST_RUNNER": "1234567890" * 4})
        with self.subTest(control="the real handshake"):
            self.assert_completed(reset_line())

    def test_a_report_replaces_only_a_report(self):
        """What appears at the report's path while the runner waits for the app."""
        message = f"{self.wp.message(183)} (os error 183)"
        slips = [("not a report", {R_TXT: b"not a report\n"}),
                 ("a folder", {R_TXT: None, R_TXT + "\\inside.txt": b"kept\n"})]
        for case, placed in slips:
            with self.subTest(slip=case):
                watch, late = self.place_after_ready(placed)
                self.assert_completed(reset_line(), placed=placed, report_error=message,
                                      linger=2, watch=watch)
                self.assertEqual(late, [], "put once the old report was gone")
        for case, placed in (("a report", {R_TXT: b"outcome: another run\n"}),
                             ("an empty file", {R_TXT: b""})):
            with self.subTest(control=case):
                watch, late = self.place_after_ready(placed)
                self.assert_completed(reset_line(), linger=2, watch=watch)
                self.assertEqual(late, [], "put once the old report was gone")

    def place_after_ready(self, placed):
        """A watch of the app that, once it read "ready" and the runner removed the
        old report, puts `placed` there; and a list that gets an entry when the old
        report was still there after 10 s."""
        late, done = [], []
        report = self.wp.to_unix(R_TXT)

        def watch(printed):
            if b"app: ready\n" in printed and not done:
                done.append(True)
                deadline = time.monotonic() + 10
                while os.path.lexists(report) and time.monotonic() < deadline:
                    time.sleep(0.05)
                if os.path.lexists(report):
                    late.append(report)
                self.put(placed)
        return watch, late

    def test_an_ended_copy_leaves_no_temporary_file(self):
        """The runner's copy ended while it waits for the app: no report, no
        temporary file, no restart; files of names like its own stay."""
        similar = {R_TXT + ".0000000000000000.partial.keep": b"keep 1\n",
                   R_TXT + ".old": b"outcome: older\n",
                   REPORT_DIR + "\\other.txt.0123456789abcdef.partial": b"keep 2\n"}
        files = {R_TXT: OLD_REPORT, **similar}
        prefix = self.wp.env["WINEPREFIX"]
        killed = []

        report = self.wp.to_unix(R_TXT)

        def end_the_copy(printed):
            # The runner the app started has ended: what runs is its copy. It
            # removes the old report just after that status, so wait for that.
            if b"runner status 0\n" in printed and not killed:
                deadline = time.monotonic() + 10
                while os.path.lexists(report) and time.monotonic() < deadline:
                    time.sleep(0.02)
                runners = processes_of(b"start_factory_reset.exe", prefix, program_only=True)
                killed.extend(runners or [None])
                for pid in filter(None, killed):
                    with contextlib.suppress(OSError):
                        os.kill(pid, signal.SIGKILL)

        printed, before = self.row(reset_line(), 2, files, watch=end_the_copy)
        self.assertRegex(printed, AFTER_READY_0)
        self.assertNotIn(None, killed, "the copy was running")
        self.assertEqual(self.restarts(False), [], "the app is not started again")
        before.pop(self.wp.to_unix(R_TXT))
        self.assertEqual(self.snapshot(), before, "the old report gone, nothing left")
        self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS))
        with self.subTest(control="an ordinary hand-off"):
            self.assert_completed(reset_line(), files=files)


if __name__ == "__main__":
    unittest.main()
