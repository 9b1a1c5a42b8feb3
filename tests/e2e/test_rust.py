"""The hand-off from a real Rust app, under Wine: tests/e2e/rust_app.rs, built with
Debian 12's rustc for x86_64-pc-windows-gnu, installed as the app's exe beside the
runner and the tool, starts the runner as the Rust row of docs/calling.md shows
(`Command::output()` with CREATE_NO_WINDOW) and exits at once.

A hand-off is looked at once the runner's time limit has passed since the app's end,
and none of the runner, the tool or the app runs: a runner that went on after all would
have reset and started the app again by then.
"""

import collections
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

from harness import (CALL_TIMEOUT, CREDENTIAL_TARGETS, LOCAL_FILES, START_ATTEMPTS,
                     PrefixTestCase, WineHung, kill_group, processes_of)
from test_node import WINE_NO_START, no_later_start, read_events, read_report

INSTALL_DIR = "C:\\Program Files\\Corvantix"
RUNNER = INSTALL_DIR + "\\start_factory_reset.exe"
APP = INSTALL_DIR + "\\corvantix.exe"
# Spaces and characters beyond ASCII: Rust quotes each argument itself.
REPORT_DIR = "C:\\Berichte für Zoë"
REPORT = REPORT_DIR + "\\reset report ✓.txt"
OLD_REPORT = b"outcome: old\nmessage: from an earlier run\n"
# The app's log (rust_app.rs writes every event there); passed on with --restart-arg=.
LOG = "C:\\e2e-io\\rust app.log"
LOCK_NAME = "com.corvantix.desktop.factory-reset.lock"
# The runner's default --time-limit: for the app's end, and again for the tool.
TIME_LIMIT = 30
PAST_THE_LIMIT = 5
# From the app's start to its end: Wine's start of the app and of the runner (and its
# copy), and reading "ready".
APP_ENDS_WITHIN = 20
# Outcomes after which the runner starts the app again.
PROCESSES = (b"start_factory_reset.exe", b"factory_reset.exe", b"corvantix.exe")

Attempt = collections.namedtuple("Attempt", "events app_status app_seconds keys text")


def never_started(attempt):
    """Why the attempt shows that Wine failed to start a process, or None. Such a
    start ran nothing of its own, so the whole hand-off may be tried again."""
    events, keys, text = attempt.events, attempt.keys or {}, attempt.text or ""
    if not any("started" in e for e in events):
        return f"the app did not start (status {attempt.app_status})"
    answer = next((e for e in events if "read" in e or "error" in e), {})
    if WINE_NO_START in answer.get("error", ""):
        return f"the runner did not start: {answer}"
    if answer.get("read") == "" and answer.get("status") == 1:
        return f"the runner never ran: {answer}"
    if WINE_NO_START in answer.get("read", ""):
        return f"the runner could not start its copy: {answer}"
    if not answer.get("handed off"):
        return None
    return no_later_start(keys, text, events)


class RustHandOffTests(PrefixTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        wp = PrefixTestCase.prefix
        built = {name: os.environ.get(name, "") for name in ("FR_RUNNER", "FR_RUST_APP")}
        if not os.path.isfile(built["FR_RUST_APP"]):
            raise AssertionError(
                f"FR_RUST_APP does not name a built file ({built['FR_RUST_APP']!r}): on Debian "
                "12 it is built with Debian's rustc and libstd-rust-dev-windows (scripts/test-all "
                "installs them; configure again after installing)")
        if not os.path.isfile(built["FR_RUNNER"]):
            raise AssertionError(f"FR_RUNNER does not name a built file ({built['FR_RUNNER']!r})")
        os.makedirs(wp.to_unix(INSTALL_DIR), exist_ok=True)
        shutil.copy(built["FR_RUNNER"], wp.to_unix(RUNNER))
        shutil.copy(built["FR_RUST_APP"], wp.to_unix(APP))
        shutil.copy(wp.exe, wp.to_unix(INSTALL_DIR + "\\factory_reset.exe"))
        os.makedirs(wp.to_unix(REPORT_DIR), exist_ok=True)
        # Where the app looks for the lock file: %LOCALAPPDATA%, beside the roaming folder.
        roaming = wp.roaming()
        if not roaming or not roaming.endswith("\\Roaming"):
            raise AssertionError(f"no LocalAppData beside the roaming folder {roaming!r}")
        cls.lock = roaming[:-len("Roaming")] + "Local\\" + LOCK_NAME

    def setUp(self):
        super().setUp()
        self.addCleanup(lambda: [self.wp.cred_delete(t) for t in CREDENTIAL_TARGETS])
        self.addCleanup(self.end_leftovers)
        self.fresh()

    def fresh(self):
        """The app's data and an old report in place, and nothing of an earlier run."""
        self.end_leftovers()
        self.wp.seed_targets()
        with open(self.wp.to_unix(REPORT), "wb") as f:
            f.write(OLD_REPORT)
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.wp.to_unix(LOG))

    def end_leftovers(self):
        for pid in self.running():
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)

    def running(self):
        prefix = self.wp.env["WINEPREFIX"]
        return [pid for exe in PROCESSES for pid in processes_of(exe, prefix)]

    def stored(self):
        return {t for t in CREDENTIAL_TARGETS if self.wp.cred_exists(t)}


    def snapshot(self):
        """Every file and folder where a reset, a report or a restart could leave
        something: the app's folder, the report's, the install folder, and the lock."""
        state = {}
        for root in (self.wp.app_dir()[0], REPORT_DIR, INSTALL_DIR):
            for folder, folders, files in os.walk(self.wp.to_unix(root)):
                for name in folders:
                    state[os.path.join(folder, name)] = None
                for name in files:
                    with open(os.path.join(folder, name), "rb") as f:
                        state[os.path.join(folder, name)] = f.read()
        lock = self.wp.to_unix(self.lock)
        if os.path.lexists(lock):
            state[lock] = "present"
        return state

    def hand_off(self, stdout, past_the_limit=True):
        """The Rust app hands off with `stdout` (pipe | null) as the runner's standard
        output, looked at once the runner's time limit has passed since the app's end
        (`past_the_limit`, where the app started the runner); tried again, a few times at
        most, while Wine did not start one of its processes."""
        for attempt_number in range(START_ATTEMPTS):
            if attempt_number:
                self.fresh()
            attempt = self.attempt(stdout, past_the_limit)
            why = never_started(attempt)
            if why is None:
                return attempt
            print(f"test_rust: {stdout}: {why}", file=sys.stderr)
        raise AssertionError(f"the hand-off never got its processes started: {why}; "
                             f"last attempt: {attempt}")

    def attempt(self, stdout, past_the_limit):
        started = time.monotonic()
        proc = subprocess.Popen(
            [self.wp.loader, self.wp.to_unix(APP), LOG, "hand-off", RUNNER, REPORT, stdout],
            env=self.wp.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        # The runner and the app it starts again come from the app's process group.
        self.addCleanup(kill_group, proc.pid)
        try:
            status = proc.wait(timeout=CALL_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise WineHung(f"the app did not end: {read_events(self.wp.to_unix(LOG))}") from None
        ended = time.monotonic()
        events = read_events(self.wp.to_unix(LOG))
        # Status 1 with nothing logged is Wine failing to start the app; anything else
        # before its first event is the app's own failure.
        if not events and status != 1:
            raise AssertionError(f"the app ended with {status} before its first event")
        print(f"test_rust: {stdout}: the app ended {ended - started:.1f} s after its start",
              file=sys.stderr)
        if past_the_limit:
            time.sleep(max(0.0, ended + TIME_LIMIT + PAST_THE_LIMIT - time.monotonic()))
        deadline = time.monotonic() + CALL_TIMEOUT
        while self.running():
            if time.monotonic() > deadline:
                raise WineHung(f"still running past the time limit: {self.running()}")
            time.sleep(0.3)
        return Attempt(read_events(self.wp.to_unix(LOG)), status, ended - started,
                       *read_report(self.wp.to_unix(REPORT)))

    def test_the_calling_pages_rust_row(self):
        """Status 0 and "ready" read through output(): one reset, one restart with the
        outcome and this run's report; every other file as it was."""
        before = self.snapshot()
        attempt = self.hand_off("pipe")
        pid = attempt.events[0].get("started")
        self.assertEqual(attempt.events, [
            {"started": pid}, {"read": "ready\n", "status": 0, "handed off": True},
            {"exiting": True}, {"restarted": [LOG, "--factory-reset-outcome=completed",
                                              f"--factory-reset-report={REPORT}"]}],
            attempt.text)
        self.assertEqual(attempt.app_status, 0)
        self.assertLess(attempt.app_seconds, APP_ENDS_WITHIN, "the app ended within seconds")
        self.assertEqual({k: attempt.keys.get(k) for k in
                          ("outcome", "exit status", "app process id", "folder")},
                         {"outcome": "completed", "exit status": "0", "app process id": str(pid),
                          "folder": self.wp.app_dir()[0]}, attempt.text)
        after = self.snapshot()
        report = self.wp.to_unix(REPORT)
        self.assertEqual(after.pop(report), attempt.text.encode("utf-8"))
        before.pop(report)
        for name in LOCAL_FILES:
            before.pop(os.path.join(self.wp.app_dir()[1], name))
        self.assertEqual(after, before, "only the app's files removed, no other file touched")
        self.assertEqual(self.wp.present(), set())
        self.assertEqual(self.stored(), set())

    def test_a_null_standard_output_is_refused(self):
        """Stdio::null() as the runner's standard output: no "ready" can reach the app,
        so the runner refuses before it; the app sees the status alone. Nothing is
        reset, reported or started again."""
        before = self.snapshot()
        attempt = self.hand_off("null")
        pid = attempt.events[0].get("started")
        self.assertEqual(attempt.events, [
            {"started": pid}, {"read": "", "status": 64, "handed off": False},
            {"exiting": True}], attempt.text)
        self.assertEqual(attempt.app_status, 0)
        self.assertEqual(self.snapshot(), before, "every file as it was, the old report too")
        self.assertEqual(self.wp.present(), set(LOCAL_FILES))
        self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS))

    def test_a_reset_under_way_stops_the_app_at_its_start(self):
        """The app's own check: a held lock file (a sharing violation) is a reset under
        way, and the app exits without starting the runner."""
        lock = self.lock
        self.addCleanup(os.remove, self.wp.to_unix(lock))
        with open(self.wp.to_unix(lock), "wb"):
            pass
        before = self.snapshot()
        with self.wp.held_open(lock):
            attempt = self.hand_off("pipe", past_the_limit=False)
        pid = attempt.events[0].get("started")
        self.assertEqual(len(attempt.events), 2, attempt.events)
        self.assertEqual(attempt.events[0], {"started": pid})
        self.assertRegex(attempt.events[1].get("reset under way", ""), r"\(os error 32\)$")
        self.assertEqual(attempt.app_status, 0)
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS))


if __name__ == "__main__":
    unittest.main()
