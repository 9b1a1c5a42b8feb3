"""What an app's developer ships and copies, under Wine: the runner
(start_factory_reset.exe) against the real tool and stand-ins, as a table of
cases; the in-place example (examples/reset_in_place.cpp); the README's sample
failure report; and the tool's texts as the tests copy them.
"""

import contextlib
import os
import re
import select
import shutil
import subprocess
import sys
import time
import unittest

from harness import (APP_IDENTIFIER, CALL_TIMEOUT, COMPLETED_LINE, CREDENTIAL_TARGETS, DATABASE,
                     DRY_RUN_LINE, LOCAL_FILES, NO_CONFIG_DIR, START_ATTEMPTS, PrefixTestCase,
                     WineHung, kill_group, until_started)

from cpp_constants import app_identifier, local_file_names, tool_line

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
README = os.path.join(ROOT, "README.md")

# Where an installer puts the app, the runner and the tool side by side; the space
# tests the quoting.
INSTALL_DIR = "C:\\Program Files\\Corvantix"
RUNNER = INSTALL_DIR + "\\start_factory_reset.exe"
APP = INSTALL_DIR + "\\corvantix.exe"
# The report in a folder with spaces and characters beyond ASCII.
REPORT = "C:\\Berichte für Zoë\\reset report ✓.txt"
# Where the stand-in app, started again by the runner, appends the arguments it got.
RESTARTED_RECORD = "C:\\restarted.txt"
STATUS = {"completed": 0, "dry-run": 0, "failed": 1, "not-started": 2, "timed-out": 3,
          "app-still-running": 4}
USAGE_STATUS = 64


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


def stand_in_processes():
    """Linux processes of the stand-in tool still running (Wine keeps the exe path in argv)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"stand_in_tool.exe" in f.read():
                    found.append(int(pid))
    return found


class RunnerTests(PrefixTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        wp = PrefixTestCase.prefix
        os.makedirs(wp.to_unix(INSTALL_DIR), exist_ok=True)
        for variable, path in (("FR_RUNNER", RUNNER), ("FR_STAND_IN_APP_C", APP)):
            built = os.environ.get(variable, "")
            if not os.path.isfile(built):
                raise AssertionError(f"{variable} does not name a built file ({built!r})")
            shutil.copy(built, wp.to_unix(path))
        shutil.copy(wp.exe, wp.to_unix(INSTALL_DIR + "\\factory_reset.exe"))
        cls.stand_in_tool = wp.to_windows(os.environ.get("FR_STAND_IN_TOOL", ""))
        if not os.path.isfile(os.environ.get("FR_STAND_IN_TOOL", "")):
            raise AssertionError("FR_STAND_IN_TOOL does not name a built file")

    def setUp(self):
        super().setUp()
        self.addCleanup(lambda: [self.wp.cred_delete(t) for t in CREDENTIAL_TARGETS])
        self.wp.seed_targets()
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.wp.to_unix(RESTARTED_RECORD))
        # An old report is there: the new one replaces it whole.
        report = self.wp.to_unix(REPORT)
        os.makedirs(os.path.dirname(report), exist_ok=True)
        with open(report, "w", encoding="utf-8") as f:
            f.write("outcome: old\n" + "a much longer report of an earlier run\n" * 200)

    def env(self, **extra):
        return dict(self.wp.env, FR_STAND_IN_RESTARTED=RESTARTED_RECORD, **extra)

    def runner(self, *args, **env):
        """Runs the runner; again when Wine did not start it, or it could not start
        the tool (1359): nothing ran, so nothing is repeated."""
        return until_started(lambda: self.wp.wine(self.wp.to_unix(RUNNER), *args,
                                                  env=self.env(**env)),
                             lambda r: (r.status, r.stdout) == (1, b"")
                             or b"(os error 1359)\n" in r.stdout, "start_factory_reset.exe")

    def stored(self):
        return {t for t in CREDENTIAL_TARGETS if self.wp.cred_exists(t)}

    def report(self):
        """The report's keys and its whole text."""
        with open(self.wp.to_unix(REPORT), encoding="utf-8", newline="") as f:
            text = f.read()
        keys = dict(line.split(": ", 1) for line in text.split("\n\n", 1)[0].splitlines())
        return keys, text

    def restarts(self, expected):
        """Each start of the app by the runner, as the list of its arguments. The
        runner does not wait for it; a second start would come right after."""
        record = self.wp.to_unix(RESTARTED_RECORD)
        deadline = time.monotonic() + (CALL_TIMEOUT if expected else 3)
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.2)
        time.sleep(2)
        with contextlib.suppress(FileNotFoundError):
            with open(record, encoding="utf-8") as f:
                return [line.split(" | ") for line in f.read().splitlines()]
        return []

    def hand_off(self, linger, *options):
        """The stand-in app in plain C hands off by its pid: what it prints."""
        for _ in range(START_ATTEMPTS):
            proc = subprocess.Popen(
                [self.wp.loader, self.wp.to_unix(APP), "hand-off", RUNNER, REPORT, str(linger),
                 *options], env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL, start_new_session=True)
            out = b""
            deadline = time.monotonic() + CALL_TIMEOUT
            try:
                # Not to the end of the output: the runner and the restarted app may
                # hold the pipe after the app has gone.
                while not out.endswith(b"app: exiting\n"):
                    if time.monotonic() > deadline:
                        raise WineHung(f"the hand-off did not end: {out!r}")
                    ready, _, _ = select.select([proc.stdout], [], [], 1)
                    chunk = os.read(proc.stdout.fileno(), 4096) if ready else None
                    if chunk == b"":
                        break
                    out += chunk or b""
                status = proc.wait(timeout=CALL_TIMEOUT)
            finally:
                proc.stdout.close()
            if out or status != 1:
                return out, proc.pid
            kill_group(proc.pid)
            print("test_caller: the stand-in app did not start", file=sys.stderr)
        raise AssertionError("the stand-in app never started")

    def test_hand_off_by_pid(self):
        in_use = f"{self.wp.message(32)} (os error 32)"
        folder = self.wp.app_dir()[0]
        # (case, file a helper of the app holds, app lingers s, runner options, app's
        #  output, report keys, restarted, files left, credentials left)
        cases = [
            ("reset completed", None, 0, [], b"app: ready\napp: exiting\n",
             {"outcome": "completed", "exit status": "0", "folder": folder}, True, set(), set()),
            ("held by the app's helper", DATABASE, 0, [], b"app: ready\napp: exiting\n",
             {"outcome": "failed", "exit status": "101", "folder": folder,
              "stopped at": DATABASE, "message": in_use}, True, set(LOCAL_FILES),
             set(CREDENTIAL_TARGETS)),
            ("the app stays", None, 20, ["--time-limit", "3"],
             b"app: ready\nrunner status 4\napp: exiting\n", {"outcome": "app-still-running"},
             False, set(LOCAL_FILES), set(CREDENTIAL_TARGETS)),
        ]
        for case, held, linger, options, out, keys, restarted, files, credentials in cases:
            with self.subTest(case=case):
                self.setUp()
                with contextlib.ExitStack() as stack:
                    if held:
                        stack.enter_context(self.wp.held_open(folder + "\\" + held))
                    printed, group = self.hand_off(linger, *options)
                    stack.callback(kill_group, group)
                    restarts = self.restarts(restarted)
                self.assertEqual(printed, out)
                word = keys["outcome"]
                self.assertEqual(restarts, [[f"--factory-reset-outcome={word}",
                                             f"--factory-reset-report={REPORT}"]] if restarted
                                 else [], "the app is started again once, or never")
                got, text = self.report()
                self.assertEqual(got, keys, text)
                self.assertNotIn("earlier run", text)
                if held:
                    self.assertIn("\nin use by another program: " + in_use + "\n", text)
                self.assertEqual(self.wp.present(), files)
                self.assertEqual(self.stored(), credentials)

    def test_runner_reads_the_tool(self):
        folder = self.wp.app_dir()[0]
        tool = INSTALL_DIR + "\\factory_reset.exe"
        missing = INSTALL_DIR + "\\missing.exe"
        in_use = f"{self.wp.message(32)} (os error 32)"
        # (case, tool, stand-in mode, runner options, held file, stdout lines, report keys)
        cases = [
            ("dry run", tool, None, ["-n"], None,
             ["exit status: 0", "folder: " + folder, "dry run"],
             {"outcome": "dry-run", "exit status": "0", "folder": folder}),
            ("file in use", tool, None, [], DATABASE,
             ["exit status: 101", "folder: " + folder, "stopped at: " + DATABASE,
              "close the app first: " + in_use],
             {"outcome": "failed", "exit status": "101", "folder": folder,
              "stopped at": DATABASE, "message": in_use}),
            ("no tool", missing, None, [], None,
             [f"not started: {self.wp.message(2)} (os error 2)"],
             {"outcome": "not-started", "message": f"{self.wp.message(2)} (os error 2)"}),
            ("never ends", self.stand_in_tool, "hang", ["--time-limit", "3"], None,
             ["timed out: the tool was ended after 3 s"], {"outcome": "timed-out"}),
            ("exits 0 printing nothing", self.stand_in_tool, "silent", [], None,
             ["exit status: 0", "failed:"], {"outcome": "failed", "exit status": "0"}),
            ("completion line, status 101", self.stand_in_tool, "completed-101", [], None,
             ["exit status: 101", "failed:", COMPLETED_LINE.decode().rstrip("\n")],
             {"outcome": "failed", "exit status": "101"}),
        ]
        for case, exe, stand_in, options, held, lines, keys in cases:
            with self.subTest(case=case):
                self.setUp()
                env = {"FR_STAND_IN": stand_in} if stand_in else {}
                with contextlib.ExitStack() as stack:
                    if held:
                        stack.enter_context(self.wp.held_open(folder + "\\" + held))
                    start = time.monotonic()
                    result = self.runner(*options, "--report", REPORT, "--restart", APP, exe,
                                         **env)
                    took = time.monotonic() - start
                    restarts = self.restarts(True)
                self.assertEqual((result.stdout.decode(), result.status),
                                 ("".join(line + "\n" for line in lines),
                                  STATUS[keys["outcome"]]))
                got, text = self.report()
                self.assertEqual(got, keys, text)
                if "failed:" not in lines:  # else it is followed by the tool's output
                    self.assertTrue(text.endswith("\n--- start_factory_reset.exe\n"
                                                  + result.stdout.decode()), text)
                self.assertEqual(restarts, [[f"--factory-reset-outcome={keys['outcome']}",
                                             f"--factory-reset-report={REPORT}"]])
                self.assertLess(took, 30, "well within the default limit: the option took effect")
                self.assertEqual(stand_in_processes(), [])
                self.assertEqual(self.wp.present(), set(LOCAL_FILES))

    def test_bad_usage_runs_nothing(self):
        for args in (["--restart", "-n"], ["--restart", "relative\\app.exe"],
                     ["--report", REPORT, "--restart", "-n"], ["/?"]):
            with self.subTest(args=args):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(self.wp.to_unix(REPORT))
                result = self.runner(*args)
                self.assertEqual((result.stdout, result.status), (b"", USAGE_STATUS))
                self.assertIn(b"usage: start_factory_reset.exe", result.stderr)
                self.assertFalse(os.path.exists(self.wp.to_unix(REPORT)))
                self.assertEqual(self.restarts(False), [])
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
        result = self.runner("--report", REPORT, self.stand_in_tool, **env)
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


class ReadmeTests(PrefixTestCase):

    def test_sample_failure_report_is_what_the_tool_prints(self):
        with open(README, encoding="utf-8") as f:
            sample = next((b for b in fenced_blocks(f.read()) if "panicked at" in b), None)
        self.assertIsNotNone(sample, "README.md has no fenced block with a failure report")
        # The README's case: the app still runs and holds its database open.
        self.wp.seed(LOCAL_FILES)
        with self.wp.held_open(self.wp.app_dir()[0] + "\\" + DATABASE):
            result = self.wp.spawn("")
        self.assertEqual(result.status, 101, result)
        self.assertEqual(report_layout(sample), report_layout(result.stderr.decode("utf-8")))


if __name__ == "__main__":
    unittest.main()
