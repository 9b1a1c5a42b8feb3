"""What an app's developer ships and copies, under Wine: the runner
(start_factory_reset.exe) against the real tool and stand-ins, as a table of
cases; the in-place example (examples/reset_in_place.cpp); the sample failure report
of docs/using.md; and the tool's texts as the tests copy them.
"""

import contextlib
import os
import re
import sys
import time
import unittest

from harness import (APP_IDENTIFIER, COMPLETED_LINE, CREDENTIAL_TARGETS, DATABASE, DRY_RUN_LINE,
                     LOCAL_FILES, NO_CONFIG_DIR, PrefixTestCase, kill_group, until_started)
from runner_harness import (AFTER_READY, APP, INSTALL_DIR, REPORT, RESTARTED_RECORD, STATUS,
                            USAGE_STATUS, RunnerTestCase, end_stand_in_processes, processes_of,
                            runner_processes, stand_in_processes)

from cpp_constants import app_identifier, local_file_names, tool_line

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# The page that shows the tool's failure report, under When it fails.
FAILURE_PAGE = "docs/using.md"


def fenced_blocks(markdown):
    """The contents of the fenced code blocks, by CommonMark's fence rules."""
    fence = None
    lines = []
    for line in markdown.splitlines():
        if fence is None:
            match = re.match(r" {0,3}(`{3,}(?!.*`)|~{3,})", line)
            if match:
                fence, lines = match.group(1), []
        elif re.fullmatch(r" {0,3}" + re.escape(fence[0]) + "{" + str(len(fence)) + r",}[ \t]*",
                          line):
            yield "".join(l + "\n" for l in lines)
            fence = None
        else:
            lines.append(line)


def report_layout(text):
    """A failure report with what may differ between runs and systems blanked out:
    the folder above the app's own, the thread id and the system's message."""
    text = re.sub(r"(?m)^(App config dir: ).*(\\" + re.escape(APP_IDENTIFIER) + ")$", r"\1<folder>\2",
                  text)
    text = re.sub(r"(?m)^(thread 'main' \()\d+(\) panicked at )", r"\1<id>\2", text)
    return re.sub(r'(?m)^(factory reset failed: ").+( \(os error \d+\)")$', r"\1<message>\2",
                  text)


class RunnerTests(RunnerTestCase):

    def setUp(self):
        super().setUp()
        self.addCleanup(lambda: [self.wp.cred_delete(t) for t in CREDENTIAL_TARGETS])
        self.wp.seed_targets()
        # An old report is there: the new one replaces it whole.
        report = self.wp.to_unix(REPORT)
        os.makedirs(os.path.dirname(report), exist_ok=True)
        with open(report, "w", encoding="utf-8") as f:
            f.write("outcome: old\n" + "a much longer report of an earlier run\n" * 200)

    def stored(self):
        return {t for t in CREDENTIAL_TARGETS if self.wp.cred_exists(t)}

    def test_hand_off(self):
        """After "ready" the outcome is in the report and the restart, not in the
        status of the runner that the app started."""
        in_use = f"{self.wp.message(32)} (os error 32)"
        folder = self.wp.app_dir()[0]
        completed = {"outcome": "completed", "exit status": "0", "folder": folder,
                     "message": "the reset completed"}
        # (case, how the app hands off, file a helper of the app holds, app lingers s, runner
        #  options, report keys, the restarted app's own arguments or None, files left,
        #  credentials left)
        cases = [
            ("by pid", "pid", None, 0, ["--reset"], completed, [], set(), set()),
            ("by a SYNCHRONIZE-only handle", "handle", None, 0, ["--reset"], completed, [],
             set(), set()),
            # The runner is ended with the job when the app exits, unless it left it.
            ("by pid in a kill-on-close job", "pid+job", None, 10, ["--reset"], completed, [],
             set(), set()),
            ("by handle in a kill-on-close job", "handle+job", None, 10, ["--reset"], completed,
             [], set(), set()),
            ("held by the app's helper", "pid", DATABASE, 0, ["--reset"],
             {"outcome": "failed", "exit status": "101", "folder": folder,
              "stopped at": DATABASE, "message": in_use, "error code": "32"}, [],
             set(LOCAL_FILES), set(CREDENTIAL_TARGETS)),
            ("the app stays", "pid", None, 20, ["--reset", "--time-limit", "3"],
             {"outcome": "app-still-running",
              "message": "the app did not end within 3 s; the reset was not started"},
             None, set(LOCAL_FILES), set(CREDENTIAL_TARGETS)),
            # The app's own arguments come back first; "-n" after an empty one is the
            # runner's own: a dry run.
            ("the app's own arguments", "pid", None, 0,
             ["--restart-arg=C:\\a b\\app.py", "--restart-arg=", "-n"],
             {"outcome": "dry-run", "exit status": "0", "folder": folder,
              "message": "dry run: nothing was removed"}, ["C:\\a b\\app.py", ""],
             set(LOCAL_FILES), set(CREDENTIAL_TARGETS)),
        ]
        for case, how, held, linger, options, keys, own_args, files, credentials in cases:
            with self.subTest(case=case):
                self.setUp()
                with contextlib.ExitStack() as stack:
                    if held:
                        stack.enter_context(self.wp.held_open(folder + "\\" + held))
                    printed, group = self.hand_off(how, linger, *options)
                    stack.callback(kill_group, group)
                    self.wait_for_the_runner()
                    restarts = self.restarts(own_args is not None)
                self.assertRegex(printed, AFTER_READY)
                word = keys["outcome"]
                self.assertEqual(restarts, [own_args + [f"--factory-reset-outcome={word}",
                                                        f"--factory-reset-report={REPORT}"]]
                                 if own_args is not None else [],
                                 "the app is started again once, or never")
                got, text = self.report()
                self.assertEqual(got, keys, text)
                self.assertNotIn("earlier run", text)
                self.assertEqual("app process id: " in text, "pid" in how, text)
                if held:
                    self.assertIn("\nin use by another program: " + in_use + "\n", text)
                self.assertEqual(self.wp.present(), files)
                self.assertEqual(self.stored(), credentials)

    def test_hand_off_refused_before_ready(self):
        """The app, still running, reads the refusal instead of "ready": nothing is
        removed, the app is not started again, and no report of this run is there."""
        old = "outcome: old\n"
        held = self.wp.message(32)
        cases = [
            # (case, how, what is done to the old report, runner's line, status)
            ("the old report held open", "pid", "held",
             f"report path not usable: cannot remove the old report: {held} (os error 32)", 65),
            ("the report's folder missing", "pid", "no folder",
             "report path not usable: cannot create a file beside the report: "
             f"{self.wp.message(3)} (os error 3)", 65),
        ] + [(f"--after-handle {value}: not a process handle", f"value={value}", None,
              f"bad usage: --after-handle {value} is not a process handle", 64)
             for value in (8, 12, 16, 24)]
        missing = "C:\\no such folder\\report.txt"
        for case, how, old_report, line, status in cases:
            with self.subTest(case=case):
                self.setUp()
                report = self.wp.to_unix(REPORT)
                with open(report, "w", encoding="utf-8") as f:
                    f.write(old)
                with contextlib.ExitStack() as stack:
                    if old_report == "held":
                        stack.enter_context(self.wp.held_open(REPORT))
                    printed, group = self.hand_off(
                        how, 10, "--reset", report=missing if old_report == "no folder" else REPORT)
                    stack.callback(kill_group, group)
                    restarts = self.restarts(False)
                # One line, and the status of a refusal before "ready".
                self.assertEqual(printed.decode("utf-8"),
                                 f'app: read "{line}\n"\nrunner status {status}\napp: exiting\n')
                self.assertEqual(restarts, [], "the app is not started again")
                with open(report, encoding="utf-8") as f:
                    self.assertEqual(f.read(), old)
                self.assertFalse(os.path.exists(os.path.dirname(self.wp.to_unix(missing))))
                self.assertEqual(self.wp.present(), set(LOCAL_FILES))
                self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS))

    def test_read_only_old_report_goes_the_tools_way(self):
        """A read-only old report is removed as the tool removes a read-only file, and
        this run's report takes its place. Where that retry is refused too (Wine 8
        refuses the disposition with 87), the runner refuses before ready and the old
        report stays. Either way the app never gets the old report as this run's."""
        old = "outcome: old\n"
        report = self.wp.to_unix(REPORT)
        with open(report, "w", encoding="utf-8") as f:
            f.write(old)
        os.chmod(report, 0o444)  # Wine shows a file without write bits as read-only.
        with contextlib.ExitStack() as stack:
            stack.callback(lambda: os.path.exists(report) and os.chmod(report, 0o644))
            printed, group = self.hand_off("pid", 0, "--reset")
            stack.callback(kill_group, group)
            removed = not printed.startswith(b"app: read ")
            self.wait_for_the_runner()
            restarts = self.restarts(removed)
        if removed:
            self.assertRegex(printed, AFTER_READY)
            self.assertEqual(restarts, [["--factory-reset-outcome=completed",
                                         f"--factory-reset-report={REPORT}"]])
            keys, text = self.report()
            self.assertEqual(keys["outcome"], "completed", text)
            self.assertEqual(self.wp.present(), set())
        else:
            line = ("report path not usable: cannot remove the old report: "
                    f"{self.wp.message(5)} (os error 5)")
            self.assertEqual(printed.decode("utf-8"),
                             f'app: read "{line}\n"\nrunner status 65\napp: exiting\n')
            self.assertEqual(restarts, [], "the app is not started again")
            with open(report, encoding="utf-8") as f:
                self.assertEqual(f.read(), old)
            self.assertEqual(self.wp.present(), set(LOCAL_FILES))
            self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS))

    def test_in_place_in_a_job_stays_in_it(self):
        """In place the runner never leaves the app's job: when the app ends, so does
        the runner, however long its own limit."""
        prefix = self.wp.env["WINEPREFIX"]
        with contextlib.ExitStack() as stack:
            # The tool may leave the job (silent breakaway): it never ends by itself.
            stack.callback(end_stand_in_processes, prefix)
            printed, group = self.hand_off("in-place+job", 3, "--reset", "--time-limit", "120",
                                           self.stand_in_tool, FR_STAND_IN="hang")
            stack.callback(kill_group, group)
            self.assertEqual(printed, b"app: started\napp: exiting\n")
            deadline = time.monotonic() + 10
            while runner_processes(prefix) and time.monotonic() < deadline:
                time.sleep(0.5)
            self.assertEqual(runner_processes(prefix), [],
                             "no copy of the runner outlived the job")
            # Not for want of finding processes in this prefix.
            self.assertTrue(processes_of(b"services.exe", prefix))
        self.assertEqual(self.wp.present(), set(LOCAL_FILES))

    def test_runner_reads_the_tool(self):
        folder = self.wp.app_dir()[0]
        tool = INSTALL_DIR + "\\factory_reset.exe"
        # A folder without the tool: the runner looks for it under its own name.
        missing = "C:\\no tool\\factory_reset.exe"
        os.makedirs(self.wp.to_unix("C:\\no tool"), exist_ok=True)
        in_use = f"{self.wp.message(32)} (os error 32)"
        # (case, tool, stand-in mode, runner options, held file, stdout lines, report keys)
        not_started = f"cannot start {missing}: {self.wp.message(2)} (os error 2)"
        cases = [
            ("dry run", tool, None, ["-n"], None,
             ["exit status: 0", "folder: " + folder, "dry run"],
             {"outcome": "dry-run", "exit status": "0", "folder": folder,
              "message": "dry run: nothing was removed"}),
            ("file in use", tool, None, ["--reset"], DATABASE,
             ["exit status: 101", "folder: " + folder, "stopped at: " + DATABASE,
              "close the app first: " + in_use],
             {"outcome": "failed", "exit status": "101", "folder": folder,
              "stopped at": DATABASE, "message": in_use, "error code": "32"}),
            ("no tool", missing, None, ["--reset"], None, ["not started: " + not_started],
             {"outcome": "not-started", "message": not_started, "error code": "2"}),
            ("never ends", self.stand_in_tool, "hang", ["--reset", "--time-limit", "3"], None,
             ["timed out: the tool was ended after 3 s"],
             {"outcome": "timed-out", "message": "the tool did not end within 3 s and was ended"}),
            ("exits 0 printing nothing", self.stand_in_tool, "silent", ["--reset"], None,
             ["exit status: 0", "failed:"],
             {"outcome": "failed", "exit status": "0",
              "message": "the tool ended with exit status 0 without its completion line"}),
            ("completion line, status 101", self.stand_in_tool, "completed-101", ["--reset"],
             None,
             ["exit status: 101", "failed:", COMPLETED_LINE.decode().rstrip("\n")],
             {"outcome": "failed", "exit status": "101",
              "message": "the tool ended with exit status 101 without its completion line"}),
        ]
        for case, exe, stand_in, options, held, lines, keys in cases:
            with self.subTest(case=case):
                self.setUp()
                env = {"FR_STAND_IN": stand_in} if stand_in else {}
                with contextlib.ExitStack() as stack:
                    if held:
                        stack.enter_context(self.wp.held_open(folder + "\\" + held))
                    start = time.monotonic()
                    result = self.runner(*options, "--report", REPORT, exe, **env)
                    took = time.monotonic() - start
                self.assertEqual((result.stdout.decode(), result.status),
                                 ("".join(line + "\n" for line in lines),
                                  STATUS[keys["outcome"]]))
                got, text = self.report()
                self.assertEqual(got, keys, text)
                if "failed:" not in lines:  # else it is followed by the tool's output
                    self.assertTrue(text.endswith("\n--- start_factory_reset.exe\n"
                                                  + result.stdout.decode()), text)
                self.assertLess(took, 30, "well within the default limit: the option took effect")
                self.assertEqual(stand_in_processes(self.wp.env["WINEPREFIX"]), [])
                self.assertEqual(self.wp.present(), set(LOCAL_FILES))

    def test_bad_usage_runs_nothing(self):
        """Each refusal is one line on standard output, the usage on standard error. A
        mode is given where another rule is under test, so that rule alone refuses."""
        path = "bad usage: {} takes an absolute path that names one file: "
        relative = "it is not absolute (C:\\... or \\\\server\\share\\...)"
        no_mode = "no mode: give --reset for a reset or -n for a dry run"
        cases = [
            (["--reset", "--after-pid", "1", "--restart", "-n"],
             path.format("--restart") + "it is an option"),
            (["--reset", "--after-pid", "1", "--restart", "relative\\app.exe"],
             path.format("--restart") + relative),
            (["--reset", "--report", REPORT, "--after-pid", "1", "--restart", "-n"],
             path.format("--restart") + "it is an option"),
            (["--reset", "/?"], "bad usage: unknown option /?"),
            # The quoting slip: "\\" before the closing quote takes "-n" into the path.
            (["--reset", "--report", "C:\\rep dir\" -n"],
             path.format("--report")
             + "it holds \" < > | * ? a control character or a : other than the drive's"),
            (["--reset", "--restart", APP],
             "bad usage: --restart needs --after-pid or --after-handle"),
            (["--reset", "--after-pid", "1", "--restart", "C:\\app\\start.cmd"],
             "bad usage: --restart cannot be a .bat or .cmd file"),
            (["--reset", "factory_reset.exe"], "bad tool path: " + relative),
            (["--reset", "--time-limit", "86401"],
             "bad usage: --time-limit takes a whole number of seconds from 1 to 86400"),
            # No mode, or more than one: no reset.
            ([], no_mode), (["--report", REPORT], no_mode), (["-n", "-n"], no_mode),
            (["--reset", "--dry-run"], no_mode), (["--reset", "--reset"], no_mode),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(self.wp.to_unix(REPORT))
                result = self.runner(*args)
                self.assertEqual((result.stdout.decode(), result.status),
                                 (line + "\n", USAGE_STATUS))
                self.assertIn(b"usage: start_factory_reset.exe", result.stderr)
                self.assertFalse(os.path.exists(self.wp.to_unix(REPORT)))
                # The runner has ended: it started nothing.
                self.assertFalse(os.path.exists(self.wp.to_unix(RESTARTED_RECORD)))
                self.assertEqual(self.wp.present(), set(LOCAL_FILES))
        self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS))

    def test_failure_message_is_shown_as_the_system_wrote_it(self):
        # Quotes, backslashes (one before a brace, as if it were an escape), control
        # characters, a combining mark, invisible, unassigned and supplementary
        # characters: every escape the tool writes.
        message = (f"{self.wp.message(5)} «Größe» \"C:\\Daten\\u{{41}}\"\tnext\nline\r"
                   "e\u0301 \u00a0\u200b\u0378\U000e0001 😀 (os error 5)")
        env = {"FR_STAND_IN": "report", "FR_STAND_IN_MESSAGE": message}
        written = until_started(lambda: self.wp.wine(self.wp.to_unix(self.stand_in_tool),
                                                     env=self.env(**env))).stderr
        for escape in (b'\\"', b"\\\\u{41}", b"\\t", b"\\n", b"\\r", b"\\u{301}",
                       b"\\u{a0}", b"\\u{200b}", b"\\u{378}", b"\\u{e0001}",
                       "«Größe»".encode()):
            self.assertIn(escape, written)
        result = self.runner("--reset", "--report", REPORT, self.stand_in_tool, **env)
        self.assertEqual((result.stdout.decode("utf-8"), result.status),
                         (f"exit status: 101\nreset failed: {message}\n", 1))
        keys, _ = self.report()
        self.assertEqual(keys["message"], re.sub("[\r\n]", " ", message))


class ExampleTests(PrefixTestCase):
    """The in-place caller of examples/reset_in_place.cpp, built as an app would."""

    def setUp(self):
        super().setUp()
        self.addCleanup(lambda: [self.wp.cred_delete(t) for t in CREDENTIAL_TARGETS])
        self.wp.seed_targets()
        self.example = os.environ.get("FR_EXAMPLE_CALLER", "")
        self.stand_in_app = os.environ.get("FR_STAND_IN_APP", "")
        for name in ("FR_EXAMPLE_CALLER", "FR_STAND_IN_APP"):
            if not os.path.isfile(os.environ.get(name, "")):
                raise AssertionError(f"{name} does not name a built file")

    def started(self, *args):
        return until_started(lambda: self.wp.wine(*args), name=os.path.basename(args[0]))

    def test_success_is_status_0_with_the_completion_line(self):
        tool = self.wp.to_windows(self.wp.exe)
        folder_line = self.wp.folder_line()
        with self.wp.held_open(self.wp.app_dir()[0] + "\\" + DATABASE):
            held = self.started(self.example, tool)
        self.assertEqual(held.status, 1)
        self.assertTrue(held.stdout.startswith(folder_line) and held.stdout.endswith(b"failed\n"))
        self.assertEqual(self.started(self.example, tool, "-n").stdout,
                         folder_line + DRY_RUN_LINE + b"dry run\n")
        self.assertEqual(self.wp.present(), set(LOCAL_FILES))
        self.assertEqual(self.started(self.example, tool).stdout,
                         folder_line + COMPLETED_LINE + b"completed\n")
        self.assertEqual(self.wp.present(), set())

    def test_another_child_that_inherits_the_pipe_does_not_hold_the_call(self):
        other_child_seconds = 40
        calls = {}
        for seconds in (0, other_child_seconds):
            self.wp.seed_targets()
            result = self.started(self.stand_in_app, "other-child",
                                  self.wp.to_windows(self.wp.exe), str(seconds))
            match = re.fullmatch(rb"completed (\d)\ncall (\d+) ms\nother child: (\w+)\n",
                                 result.stdout)
            self.assertTrue(match, result)
            calls[seconds] = (match.group(1), int(match.group(2)), match.group(3).decode())
        print(f"\ntest_caller: reset call alone {calls[0][1]} ms, beside a child that inherited "
              f"the pipe {calls[other_child_seconds][1]} ms", file=sys.stderr)
        self.assertEqual([(completed, other) for completed, _, other in calls.values()],
                         [(b"1", "none"), (b"1", "running")])
        # Not held until that child ends: far sooner.
        self.assertLess(calls[other_child_seconds][1], other_child_seconds * 1000 / 2)


class CopiedTextsTests(unittest.TestCase):
    """The tests and the demo copy the tool's file list and lines into Python
    (tools/wine_driver.py, tests/e2e/harness.py): they must not drift from the
    C++ that the tool and the runner share."""

    def test_file_names_and_lines_are_the_tools(self):
        self.assertEqual(local_file_names(), LOCAL_FILES)
        self.assertEqual(tool_line("DRY_RUN_NOTICE") + "\n", DRY_RUN_LINE.decode())
        self.assertEqual(tool_line("COMPLETION_LINE") + "\n", COMPLETED_LINE.decode())
        self.assertEqual(tool_line("NO_CONFIG_DIRECTORY_MESSAGE"), NO_CONFIG_DIR)
        self.assertEqual(app_identifier(), APP_IDENTIFIER)


class FailurePageTests(PrefixTestCase):

    def test_sample_failure_report_is_what_the_tool_prints(self):
        with open(os.path.join(ROOT, FAILURE_PAGE), encoding="utf-8") as f:
            sample = next((b for b in fenced_blocks(f.read()) if "panicked at" in b), None)
        self.assertIsNotNone(sample, f"{FAILURE_PAGE}:1: no fenced block with a failure report")
        # The page's case: the app still runs and holds its database open.
        self.wp.seed(LOCAL_FILES)
        with self.wp.held_open(self.wp.app_dir()[0] + "\\" + DATABASE):
            result = self.wp.spawn("")
        self.assertEqual(result.status, 101, result)
        self.assertEqual(report_layout(sample), report_layout(result.stderr.decode("utf-8")))


if __name__ == "__main__":
    unittest.main()
