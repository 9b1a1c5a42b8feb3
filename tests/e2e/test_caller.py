"""What an app's developer reads, checked against the real exe under Wine:
the example caller (examples/start_factory_reset.cpp) and the README's sample
failure report.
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

from harness import (APP_IDENTIFIER, CALL_TIMEOUT, CREDENTIAL_TARGETS, DATABASE, LOCAL_FILES,
                     NO_CONFIG_DIR, SESSION_FILE, START_ATTEMPTS, PrefixTestCase, WineHung,
                     failure_report, kill_group, until_started)

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")

# Where an installer puts the app and the tool side by side; the space tests the quoting.
INSTALL_DIR = "C:\\Program Files\\Corvantix"
# Where the stand-in app, started again by the runner, writes the arguments it got.
RESTARTED_RECORD = "C:\\restarted.txt"
NOT_STARTED_STATUS = 2
TIMED_OUT_STATUS = 3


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


class ExampleCallerTests(PrefixTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        wp = PrefixTestCase.prefix
        cls.install_dir = wp.to_unix(INSTALL_DIR)
        os.makedirs(cls.install_dir, exist_ok=True)
        built = os.environ.get("FR_EXAMPLE_CALLER", "")
        if not os.path.isfile(built):
            raise AssertionError(f"FR_EXAMPLE_CALLER does not name a built file ({built!r})")
        cls.caller_exe = os.path.join(cls.install_dir, "start_factory_reset.exe")
        shutil.copy(built, cls.caller_exe)
        shutil.copy(wp.exe, os.path.join(cls.install_dir, "factory_reset.exe"))
        cls.stand_in_tool = wp.to_windows(os.environ.get("FR_STAND_IN_TOOL", ""))
        cls.stand_in_app = os.environ.get("FR_STAND_IN_APP", "")
        for name in ("FR_STAND_IN_TOOL", "FR_STAND_IN_APP"):
            if not os.path.isfile(os.environ.get(name, "")):
                raise AssertionError(f"{name} does not name a built file")

    def setUp(self):
        super().setUp()
        self.addCleanup(lambda: [self.wp.cred_delete(t) for t in CREDENTIAL_TARGETS])
        self.wp.seed_targets()
        self.clear_restarted()

    def started(self, *args, env=None):
        """Runs a Windows program; again when Wine did not start it, or it could not
        start the tool (1359): nothing ran, so nothing is repeated."""
        return until_started(lambda: self.wp.wine(*args, env=env and dict(self.wp.env, **env)),
                             lambda r: (r.status, r.stdout) == (1, b"")
                             or b"error 1359\n" in r.stdout, os.path.basename(args[0]))

    def caller(self, *args, env=None):
        return self.started(self.caller_exe, *args, env=env)

    def stored(self):
        return {t for t in CREDENTIAL_TARGETS if self.wp.cred_exists(t)}

    def folder(self):
        return "folder: " + self.wp.app_dir()[0]

    def assertRelayed(self, result, lines, status):
        self.assertEqual((result.stdout.decode("utf-8"), result.stderr, result.status),
                         ("".join(line + "\n" for line in lines), b"", status))

    def test_relays_status_and_lines_of_the_tool_beside_it(self):
        self.assertRelayed(self.caller("-n"), ["exit status: 0", self.folder(), "dry run"], 0)
        self.assertEqual(self.wp.present(), set(LOCAL_FILES))
        self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS))

        self.assertRelayed(self.caller(), ["exit status: 0", self.folder(), "reset completed"], 0)
        self.assertEqual(self.wp.present(), set())
        self.assertEqual(self.stored(), set())

    def test_a_file_in_use_names_where_the_reset_stopped(self):
        in_use = f"{self.wp.message(32)} (os error 32)"
        session = SESSION_FILE
        # (file the app holds, files left, credentials left)
        cases = [(DATABASE, set(LOCAL_FILES), set(CREDENTIAL_TARGETS)),
                 (session, {session}, set(CREDENTIAL_TARGETS))]
        for held, files_left, credentials_left in cases:
            with self.subTest(held=held):
                self.wp.seed_targets()
                with self.wp.held_open(self.wp.app_dir()[0] + "\\" + held):
                    result = self.caller()
                self.assertRelayed(result, ["exit status: 101", self.folder(),
                                            "stopped at: " + held,
                                            "close the app first: " + in_use], 1)
                self.assertEqual(self.wp.present(), files_left)
                self.assertEqual(self.stored(), credentials_left)

    def test_other_failure_report_is_passed_on_whole(self):
        with self.wp.roaming_moved_to("C:\\Missing\\Roaming"):
            result = self.caller("-n")
        self.assertEqual((result.stderr, result.status), (b"", 1))
        self.assertRegex(result.stdout, b"\\Aexit status: 101\nfailed:\n"
                         + failure_report(NO_CONFIG_DIR) + b"\\Z")

    def test_tool_given_on_command_line_or_missing(self):
        self.assertRelayed(self.caller("-n", self.wp.to_windows(self.wp.exe)),
                           ["exit status: 0", self.folder(), "dry run"], 0)
        self.assertRelayed(self.caller(INSTALL_DIR + "\\missing.exe"),
                           ["not started: error 2"], NOT_STARTED_STATUS)
        self.assertEqual(self.wp.present(), set(LOCAL_FILES))

    def test_a_tool_that_misbehaves_is_a_failure(self):
        # (stand-in, caller options, lines, caller status)
        cases = [("silent", [], ["exit status: 0", "failed:"], 1),
                 ("hang", ["--time-limit", "3"], ["timed out: the tool was ended after 3 s"],
                  TIMED_OUT_STATUS)]
        for stand_in, options, lines, status in cases:
            with self.subTest(stand_in=stand_in):
                start = time.monotonic()
                result = self.caller(*options, self.stand_in_tool, env={"FR_STAND_IN": stand_in})
                took = time.monotonic() - start
                self.assertRelayed(result, lines, status)
                # Well within the default limit of 30 s: the option took effect.
                self.assertLess(took, 30)
                self.assertEqual(stand_in_processes(), [])
        self.assertEqual(self.wp.present(), set(LOCAL_FILES))

    def test_failure_message_is_shown_as_the_system_wrote_it(self):
        # Quotes, backslashes (one before a brace, as if it were an escape), control
        # characters, a combining mark, invisible, unassigned and supplementary
        # characters: every escape the tool writes.
        message = (f"{self.wp.message(5)} «Größe» \"C:\\Daten\\u{{41}}\"\tnext\nline\r"
                   "e\u0301 \u00a0\u200b\u0378\U000e0001 😀 (os error 5)")
        env = {"FR_STAND_IN": "report", "FR_STAND_IN_MESSAGE": message}
        written = self.started(self.wp.to_unix(self.stand_in_tool), env=env).stderr
        for escape in (b'\\"', b"\\\\u{41}", b"\\t", b"\\n", b"\\r", b"\\u{301}", b"\\u{a0}",
                       b"\\u{200b}", b"\\u{378}", b"\\u{e0001}", "«Größe»".encode()):
            self.assertIn(escape, written)
        result = self.caller(self.stand_in_tool, env=env)
        self.assertRelayed(result, ["exit status: 101", "reset failed: " + message], 1)

    def test_hand_off_runner_waits_for_the_app_to_end_and_restarts_it(self):
        database = self.wp.app_dir()[0] + "\\" + DATABASE
        runner = INSTALL_DIR + "\\start_factory_reset.exe"
        for _ in range(START_ATTEMPTS):
            self.wp.seed_targets()
            self.clear_restarted()
            out, restarted = self.hand_off(runner, database)
            if (not re.fullmatch(rb"(app: exiting\n)?(runner status \d+\n)?", out)
                    and b"error 1359\n" not in out):
                break
            # The app, the runner, the tool or the restart never ran: try again.
            print(f"test_caller: hand-off did not run: {out!r}", file=sys.stderr)
        lines = ["app: exiting", "exit status: 0", self.folder(), "reset completed",
                 "runner status 0"]
        self.assertEqual(out.decode("utf-8"), "".join(line + "\n" for line in lines))
        self.assertEqual(self.wp.present(), set())
        self.assertEqual(self.stored(), set())
        self.assertEqual(restarted, "--factory-reset-outcome=completed\n")

    def hand_off(self, runner, database):
        """Runs the stand-in app's hand-off: everything the app, the runner and the
        watcher print, up to the runner's status, and what the restarted app got."""
        env = dict(self.wp.env, FR_STAND_IN_RESTARTED=RESTARTED_RECORD)
        proc = subprocess.Popen([self.wp.loader, self.stand_in_app, "hand-off", runner, database],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        out = b""
        deadline = time.monotonic() + CALL_TIMEOUT
        try:
            while not re.search(rb"runner status \d+\n", out):
                if time.monotonic() > deadline:
                    raise WineHung(f"the hand-off did not end: {out!r}")
                ready, _, _ = select.select([proc.stdout], [], [], 1)
                chunk = os.read(proc.stdout.fileno(), 4096) if ready else None
                if chunk == b"":
                    break
                out += chunk or b""
            proc.wait(timeout=CALL_TIMEOUT)
            # Before the group goes: the restarted app is in it.
            restarted = self.restarted_with() if b"runner status" in out else None
        finally:
            kill_group(proc.pid)
            proc.stdout.close()
        return out, restarted

    def clear_restarted(self):
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.wp.to_unix(RESTARTED_RECORD))

    def restarted_with(self, wait=CALL_TIMEOUT):
        """The arguments the restarted stand-in app got, one a line; None if it never
        ran. The runner does not wait for it, so it may come a little later."""
        record = self.wp.to_unix(RESTARTED_RECORD)
        deadline = time.monotonic() + wait
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.2)
        with contextlib.suppress(FileNotFoundError):
            with open(record, encoding="utf-8") as f:
                return f.read()
        return None

    def test_restart_tells_the_app_the_outcome_of_a_plain_run(self):
        app = self.wp.to_windows(self.stand_in_app)
        missing_tool = INSTALL_DIR + "\\missing.exe"
        in_use = f"{self.wp.message(32)} (os error 32)"
        # (database held, caller arguments, lines, status, what the app got)
        cases = [(True, ["--restart", app],
                  ["exit status: 101", self.folder(), "stopped at: " + DATABASE,
                   "close the app first: " + in_use], 1, "failed"),
                 (False, ["--restart", app, missing_tool], ["not started: error 2"],
                  NOT_STARTED_STATUS, "not-started"),
                 (False, ["-n", "--restart", INSTALL_DIR + "\\missing-app.exe"],
                  ["exit status: 0", self.folder(), "dry run", "app not restarted: error 2"], 0,
                  None)]
        for held, args, lines, status, outcome in cases:
            with self.subTest(outcome=outcome):
                self.clear_restarted()
                with contextlib.ExitStack() as stack:
                    if held:
                        stack.enter_context(self.wp.held_open(self.wp.app_dir()[0] + "\\"
                                                              + DATABASE))
                    result = self.caller(*args, env={"FR_STAND_IN_RESTARTED": RESTARTED_RECORD})
                self.assertRelayed(result, lines, status)
                expected = outcome and f"--factory-reset-outcome={outcome}\n"
                self.assertEqual(self.restarted_with(wait=CALL_TIMEOUT if outcome else 0),
                                 expected)
        self.assertEqual(self.wp.present(), set(LOCAL_FILES))

    def test_another_child_that_inherits_the_pipe_does_not_hold_the_call(self):
        other_child_seconds = 40
        calls = {}
        for seconds in (0, other_child_seconds):
            self.wp.seed_targets()
            result = self.started(self.stand_in_app, "other-child",
                                  INSTALL_DIR + "\\factory_reset.exe", str(seconds))
            match = re.fullmatch(rb"outcome (\d+)\ncall (\d+) ms\nother child: (\w+)\n",
                                 result.stdout)
            self.assertTrue(match, result)
            calls[seconds] = (int(match.group(1)), int(match.group(2)), match.group(3).decode())
        print(f"\ntest_caller: reset call alone {calls[0][1]} ms, beside a child that inherited "
              f"the pipe {calls[other_child_seconds][1]} ms", file=sys.stderr)
        completed = 0
        self.assertEqual([(outcome, other) for outcome, _, other in calls.values()],
                         [(completed, "none"), (completed, "running")])
        # Not held until that child ends: far sooner.
        self.assertLess(calls[other_child_seconds][1], other_child_seconds * 1000 / 2)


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
