"""One reset of the user's app at a time, under Wine: the runner's lock file in
%LOCALAPPDATA%, the copies of the app that a hand-off refuses to run beside, and the
app's own check at its start (the plain C stand-in app, and a real Node.js).

Each row checks the app's line and the runner's status, every file byte for byte (the
app's data, the report and the old one, no temporary file, the lock file), the
credentials, and each start of the app by the runner with its arguments. The runner
gets a short time limit, and the checks come after the app has ended and that limit
has passed.
"""

import concurrent.futures
import contextlib
import ctypes
import hashlib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

from harness import (CALL_TIMEOUT, CREDENTIAL_TARGETS, START_ATTEMPTS, WineHung, kill_group,
                     processes_of, until_started)
from runner_harness import (AFTER_READY, APP, INSTALL_DIR, RESTARTED_RECORD, RUNNER,
                            RunnerTestCase, end_stand_in_processes, runner_processes,
                            stand_in_processes)
from test_node import RESTARTING, Attempt, read_events, read_report
from test_node import never_started as node_never_started

import node_windows

LOCK_NAME = "com.corvantix.desktop.factory-reset.lock"
REPORT_DIR = "C:\\Reset reports"
REPORT = REPORT_DIR + "\\first press.txt"
SECOND_REPORT = REPORT_DIR + "\\second press.txt"
OLD_REPORT = b"outcome: old\nmessage: from an earlier run\n"
# Where the restarted stand-in app writes the id of the process that started it.
PARENT_RECORD = "C:\\restarted by.txt"
# The stand-in app's line file for the runner in place.
LINE_FILE = "C:\\e2e-io\\runner line.txt"
TIME_LIMIT = 4
LIMIT = ("--time-limit", str(TIME_LIMIT))
# For a row whose app stays a few seconds after "ready": the runner waits for it.
LONGER_LIMIT = 12
UNDER_WAY = "reset under way: another reset of this user's app is running"
NOT_LOOKED_FOR = ("other copies of the app were not looked for: its handle does not tell its "
                  "process")
# The stand-in app, started while a reset is under way.
APP_TURNED_AWAY = b"app: a reset of the app is under way: start it again once it is done\n"
APP_TURNED_AWAY_STATUS = 75
# The app's bytes under its own name, in a folder that is not the runner's.
APP_ELSEWHERE = "C:\\Elsewhere\\corvantix.exe"
# A release of the app's check later than this after the runner's first try may fall
# outside the runner's ~100 ms of tries: such a run shows nothing.
RELEASE_IN_TIME = 0.08
IN_OPEN = 0x20
# What the stand-in app prints for two presses: each runner's line and status.
TWO_PRESSES = re.compile(rb'app: runner 1 read "(.*?)"\napp: runner 2 read "(.*?)"\n'
                         rb"runner 1 status (\d+)\nrunner 2 status (\d+)\napp: exiting\n", re.S)


def refused(line, status):
    """What the stand-in app prints when the runner refuses before "ready"."""
    return f'app: read "{line}\n"\nrunner status {status}\napp: exiting\n'.encode("utf-8")


def contents(path):
    """A file's bytes; a large one's (an exe's) as their SHA-256, for a readable failure."""
    with open(path, "rb") as f:
        data = f.read()
    return data if len(data) < 4096 else "sha256 " + hashlib.sha256(data).hexdigest()


def app_processes(prefix):
    """Processes that run the app's exe, not those that only name it in their arguments
    (a runner's --restart): Wine puts the exe's path first in argv."""
    found = []
    for pid in processes_of(b"corvantix.exe", prefix):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"corvantix.exe" in f.read().split(b"\0", 1)[0]:
                    found.append(pid)
    return found


def copies_line(pids):
    return "other copies of the app: pid " + ", ".join(map(str, sorted(pids))) + \
        ": close them, then reset"


class OpenWatch:
    """Every open of one file as Linux sees it: Wine's server opens the file for each
    CreateFileW on it, one that ends in a sharing violation too."""

    def __init__(self, unix_path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, os.fsencode(unix_path), IN_OPEN) < 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {unix_path}")

    def wait(self, timeout):
        """True once the file was opened, False when it was not within `timeout`."""
        if not select.select([self.fd], [], [], timeout)[0]:
            return False
        os.read(self.fd, 4096)
        return True

    def close(self):
        os.close(self.fd)


class LockTestCase(RunnerTestCase):
    """The app's data, two old reports and no lock file before each row."""

    # Node.js, which one class runs, refuses Wine's default of Windows 7.
    windows_version = "win10"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        wp = cls.prefix
        local = until_started(lambda: wp.wine("cmd", "/c", "echo %LOCALAPPDATA%"), name="cmd")
        cls.local_app_data = local.stdout.decode().strip()
        if not re.fullmatch(r"[A-Z]:\\.+", cls.local_app_data):
            raise AssertionError(f"no LOCALAPPDATA in the prefix: {local!r}")
        cls.lock = cls.local_app_data + "\\" + LOCK_NAME
        os.makedirs(os.path.dirname(wp.to_unix(APP_ELSEWHERE)), exist_ok=True)
        shutil.copy(wp.to_unix(APP), wp.to_unix(APP_ELSEWHERE))

    def setUp(self):
        super().setUp()
        self.addCleanup(lambda: [self.wp.cred_delete(t) for t in CREDENTIAL_TARGETS])
        self.addCleanup(self.end_leftovers)
        self.fresh()

    def fresh(self):
        """The app's data and credentials, the old reports, no lock file, no restart."""
        self.end_leftovers()
        self.wp.clear_app_dir()
        self.wp.seed_targets()
        for path in (RESTARTED_RECORD, PARENT_RECORD):
            with contextlib.suppress(FileNotFoundError):
                os.remove(self.wp.to_unix(path))
        self.remove_lock()
        reports = self.wp.to_unix(REPORT_DIR)
        shutil.rmtree(reports, ignore_errors=True)
        os.makedirs(reports)
        for path in (REPORT, SECOND_REPORT):
            with open(self.wp.to_unix(path), "wb") as f:
                f.write(OLD_REPORT)

    def remove_lock(self):
        lock = self.wp.to_unix(self.lock)
        if os.path.isdir(lock):
            os.rmdir(lock)
        elif os.path.lexists(lock):
            os.chmod(lock, 0o644)
            os.remove(lock)

    def end_leftovers(self):
        """Ends what a failed row left running in the prefix: a runner, the stand-in
        tool, a copy of the app."""
        prefix = self.wp.env["WINEPREFIX"]
        end_stand_in_processes(prefix)
        for pid in runner_processes(prefix) + processes_of(b"corvantix.exe", prefix):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)

    def env(self, **extra):
        return super().env(FR_STAND_IN_PARENT=PARENT_RECORD, **extra)

    def stored(self):
        return {t for t in CREDENTIAL_TARGETS if self.wp.cred_exists(t)}

    def snapshot(self):
        """Every file and folder where a runner could leave something: the app's folder,
        the reports' folder, the install folder, and the lock file (None: a folder)."""
        state = {}
        for root in (self.wp.app_dir()[0], REPORT_DIR, INSTALL_DIR):
            top = self.wp.to_unix(root)
            for folder, folders, files in os.walk(top):
                for name in folders:
                    state[os.path.join(folder, name)] = None
                for name in files:
                    state[os.path.join(folder, name)] = contents(os.path.join(folder, name))
        lock = self.wp.to_unix(self.lock)
        if os.path.isdir(lock):
            state[lock] = None
        elif os.path.lexists(lock):
            with open(lock, "rb") as f:
                state[lock] = f.read()
        return state

    def settle(self, limit=TIME_LIMIT):
        """After the app has ended: past the runner's time limit, and until no runner
        runs."""
        time.sleep(limit + 1)
        self.wait_for_the_runner()

    def lock_content(self):
        """The lock file's bytes, or None when there is none."""
        with contextlib.suppress(FileNotFoundError):
            with open(self.wp.to_unix(self.lock), "rb") as f:
                return f.read()
        return None

    def parents(self):
        """The process that started each restart of the app."""
        with contextlib.suppress(FileNotFoundError):
            with open(self.wp.to_unix(PARENT_RECORD), encoding="ascii") as f:
                return [int(line) for line in f.read().splitlines()]
        return []

    def assert_untouched(self, before):
        """A refusal: every file as it was, the credentials kept, the app not started."""
        self.assertEqual(self.snapshot(), before, "every file as it was, none left")
        self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS))
        self.assertEqual(self.restarts(False), [], "the app is not started again")

    def assert_reset(self, report, before, restarted=True):
        """One completed reset, its report at `report`, the app started again once (in
        place: never; None: not looked at here); every other file as it was, no
        temporary or lock file left."""
        if restarted is not None:
            self.assertEqual(self.restarts(restarted),
                             [["--factory-reset-outcome=completed",
                               f"--factory-reset-report={report}"]] if restarted else [])
        keys, text = self.report(report)
        self.assertEqual({k: keys.get(k) for k in ("outcome", "exit status")},
                         {"outcome": "completed", "exit status": "0"}, text)
        self.assertEqual(self.wp.present(), set())
        self.assertEqual(self.stored(), set())
        after = self.snapshot()
        del after[self.wp.to_unix(report)]
        expected = {path: content for path, content in before.items()
                    if path != self.wp.to_unix(report)
                    and not path.startswith(self.wp.app_dir()[1] + os.sep)
                    and path != self.wp.to_unix(self.lock)}
        self.assertEqual(after, expected, "nothing else changed, no temporary or lock file")
        return keys, text

    def hand_off_under_way(self, linger):
        """The stand-in app's hand-off in the background, lingering `linger` s before
        it exits, once the runner's copy holds the lock: its future."""
        app = self.in_background(self.hand_off, "pid", linger, "--reset", "--time-limit",
                                 str(LONGER_LIMIT), report=REPORT)
        deadline = time.monotonic() + CALL_TIMEOUT
        while not self.lock_content():
            if time.monotonic() > deadline or app.done():
                raise AssertionError(f"no copy held the lock: {app.result()[0]!r}")
            time.sleep(0.1)
        return app

    def in_background(self, call, *args, **kwargs):
        """`call` on a thread of its own: its future."""
        pool = concurrent.futures.ThreadPoolExecutor(1)
        self.addCleanup(pool.shutdown)
        return pool.submit(call, *args, **kwargs)

    def started(self, argv, **streams):
        """A Wine process in a group of its own, ended and reaped with the row."""
        proc = subprocess.Popen([self.wp.loader, *argv], env=self.env(), start_new_session=True,
                                stderr=subprocess.DEVNULL, **streams)
        self.addCleanup(proc.wait, timeout=30)
        self.addCleanup(kill_group, proc.pid)
        for stream in (proc.stdin, proc.stdout):
            if stream:
                self.addCleanup(stream.close)
        return proc

    def start_copy(self, exe, seconds):
        """Another process running `exe` (the stand-in app's `stay`): its process id in
        Windows. Ended with the row."""
        for _ in range(START_ATTEMPTS):
            proc = self.started([self.wp.to_unix(exe), "stay", str(seconds)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            ready = select.select([proc.stdout], [], [], CALL_TIMEOUT)[0]
            line = proc.stdout.readline() if ready else b""
            match = re.fullmatch(rb"app: staying \(pid (\d+)\)\n", line)
            if match:
                return int(match.group(1))
            kill_group(proc.pid)
            print(f"test_runner_lock: a copy of {exe} did not start: {line!r}", file=sys.stderr)
        raise AssertionError(f"a copy of {exe} never started")


class TwoPressesTests(LockTestCase):

    def two_presses(self, linger):
        """The app starts two runners a few ms apart, each with a report of its own:
        what each runner said and its status, and the lock file's bytes while a copy
        held it."""
        for _ in range(START_ATTEMPTS):
            app = self.in_background(self.app, "two-presses", RUNNER, REPORT, SECOND_REPORT, "5",
                                     str(linger), "--reset", "--time-limit", str(LONGER_LIMIT))
            held = None
            while not app.done():
                held = held or self.lock_content()
                time.sleep(0.05)
            printed, group = app.result()
            self.addCleanup(kill_group, group)
            match = TWO_PRESSES.fullmatch(printed)
            self.assertTrue(match, printed)
            said = [(match.group(k).decode("utf-8"), int(match.group(k + 2))) for k in (1, 2)]
            # A runner that Wine did not start ran nothing; the other one ran alone.
            if ("", 1) not in said:
                return said, held
            print(f"test_runner_lock: a runner did not start: {printed!r}", file=sys.stderr)
            self.settle(LONGER_LIMIT)
            self.fresh()
        raise AssertionError(f"the two presses never got both runners started: {printed!r}")

    def test_one_reset_at_a_time(self):
        """Two presses: the lock alone turns the second runner away, with the first
        copy's process id; one reset, one restart. A copy ended mid-run takes the lock
        with it, and the next hand-off goes ahead as a single one does."""
        before = self.snapshot()
        said, held = self.two_presses(linger=3)
        self.settle(LONGER_LIMIT)
        self.assertRegex(held or b"", rb"\A[0-9]+\Z", "the copy's pid, in digits only")
        holder = int(held)
        self.assertIn(("ready\n", 0), said)
        first = said.index(("ready\n", 0))
        self.assertEqual(said[1 - first], (f"{UNDER_WAY} (pid {holder})\n", 67))
        report = (REPORT, SECOND_REPORT)[first]
        self.assert_reset(report, before)
        self.assertEqual(self.parents(), [holder], "the copy that held the lock restarted it")

        with self.subTest("a copy ended mid-run"):
            self.fresh()
            before = self.snapshot()
            prefix = self.wp.env["WINEPREFIX"]
            printed, group = self.hand_off("pid", 0, "--reset", "--time-limit", "60",
                                           self.stand_in_tool, report=REPORT, FR_STAND_IN="hang")
            self.addCleanup(kill_group, group)
            self.assertRegex(printed, AFTER_READY)
            deadline = time.monotonic() + CALL_TIMEOUT
            while not stand_in_processes(prefix):
                if time.monotonic() > deadline:
                    raise WineHung("the copy never ran the tool")
                time.sleep(0.2)
            self.assertRegex(self.lock_content() or b"", rb"\A[0-9]+\Z")
            for pid in runner_processes(prefix):
                os.kill(pid, signal.SIGKILL)
            self.wait_for_the_runner()
            end_stand_in_processes(prefix)
            time.sleep(TIME_LIMIT + 1)
            self.assertEqual(self.restarts(False), [])
            # After "ready" the old report is gone; an ended copy leaves nothing.
            del before[self.wp.to_unix(REPORT)]
            self.assertEqual(self.snapshot(), before, "no report, temporary or lock file")
            self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS))

            # The control, one runner: nothing holds the lock now.
            self.fresh()
            before = self.snapshot()
            printed, group = self.hand_off("pid", 0, "--reset", *LIMIT, report=REPORT)
            self.addCleanup(kill_group, group)
            self.assertRegex(printed, b"\\A" + AFTER_READY.pattern + b"\\Z")
            self.settle()
            self.assert_reset(REPORT, before)
            self.assertEqual(len(self.parents()), 1)


class OtherCopiesTests(LockTestCase):

    def test_a_hand_off_beside_another_copy_of_the_app(self):
        """The app lies in the runner's folder: another process of its exe is refused
        before "ready". Not counted: another program, even one with the app's name and
        bytes, and the app's own helper that runs its exe. With a handle that does not
        tell the app's process, none is looked for, and the report says so."""
        for case, copies in (("one other copy", 1), ("two other copies", 2)):
            with self.subTest(case=case):
                self.fresh()
                pids = [self.start_copy(APP, 120) for _ in range(copies)]
                before = self.snapshot()
                printed, group = self.hand_off("pid", 30, "--reset", *LIMIT, report=REPORT)
                self.addCleanup(kill_group, group)
                self.assertEqual(printed, refused(copies_line(pids), 68))
                self.settle()
                self.assert_untouched(before)
        # (case, how the app hands off, a copy of this exe beside it, runner options)
        controls = [
            ("another program with the app's name and bytes", "pid", APP_ELSEWHERE, LIMIT),
            # The helper outlives the app; the runner waits for it, within its limit.
            ("the app's own helper", "pid+helper=6", None, ("--time-limit", str(LONGER_LIMIT))),
            ("a SYNCHRONIZE-only handle", "handle", APP, LIMIT),
        ]
        for case, how, copy, options in controls:
            with self.subTest(control=case):
                self.fresh()
                if copy:
                    self.start_copy(copy, 120)
                before = self.snapshot()
                printed, group = self.hand_off(how, 0, "--reset", *options, report=REPORT)
                self.addCleanup(kill_group, group)
                if "helper" in how:
                    self.assertRegex(printed, rb"\Aapp: helper \d+ running\n")
                    printed = printed.split(b"\n", 1)[1]
                    # Still there after the app: it ran through the runner's look.
                    self.assertTrue(app_processes(self.wp.env["WINEPREFIX"]))
                self.assertRegex(printed, b"\\A" + AFTER_READY.pattern + b"\\Z")
                self.settle(int(options[1]))
                _, text = self.assert_reset(REPORT, before)
                self.assertIn("\n--- start_factory_reset.exe\n", text)
                runner_section = text.split("\n--- start_factory_reset.exe\n", 1)[1]
                self.assertEqual(NOT_LOOKED_FOR + "\n" in runner_section, how == "handle", text)


class AppCheckTests(LockTestCase):

    def test_an_app_started_during_a_hand_off_exits(self):
        """Started by hand while a hand-off is under way (its copy holds the lock, the
        app has not ended yet), the app says so and exits; the reset goes on, and the
        app is started again once."""
        before = self.snapshot()
        app = self.hand_off_under_way(6)
        printed, _ = self.app("stay", "0")
        self.assertEqual((printed, self.app_status), (APP_TURNED_AWAY, APP_TURNED_AWAY_STATUS))
        self.assertFalse(app.done(), "the hand-off was still under way")
        printed, group = app.result()
        self.addCleanup(kill_group, group)
        self.assertRegex(printed, b"\\A" + AFTER_READY.pattern + b"\\Z")
        self.settle(LONGER_LIMIT)
        self.assert_reset(REPORT, before)

    def test_the_check_lets_the_app_start(self):
        """Nothing under way: no lock file, or one that no one holds (left by a runner
        that the system did not let delete it). The app opens it and goes on; a runner
        then opens it too, and it goes with the runner."""
        for case, leftover in (("no lock file", None), ("a leftover lock file", b"4321")):
            with self.subTest(case=case):
                self.fresh()
                if leftover is not None:
                    with open(self.wp.to_unix(self.lock), "wb") as f:
                        f.write(leftover)
                before = self.snapshot()
                printed, _ = self.app("stay", "0")
                self.assertRegex(printed, rb"\Aapp: staying \(pid \d+\)\napp: exiting\n\Z")
                self.assertEqual(self.app_status, 0)
                self.assertEqual(self.snapshot(), before, "the check changed nothing")
                printed, group = self.hand_off("pid", 0, "--reset", *LIMIT, report=REPORT)
                self.addCleanup(kill_group, group)
                self.assertRegex(printed, b"\\A" + AFTER_READY.pattern + b"\\Z")
                self.settle()
                self.assert_reset(REPORT, before)

    def hold_lock(self):
        """The stand-in app's check, holding the lock file until told: its process."""
        for _ in range(START_ATTEMPTS):
            holder = self.started([self.wp.to_unix(APP), "hold-lock"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, bufsize=0)
            ready = select.select([holder.stdout], [], [], CALL_TIMEOUT)[0]
            line = holder.stdout.readline() if ready else b""
            if line == b"app: holding the lock file\n":
                return holder
            kill_group(holder.pid)
            print(f"test_runner_lock: the check did not hold the file: {line!r}", file=sys.stderr)
        raise AssertionError("the stand-in app never held the lock file")

    def release(self, holder):
        """Lets the holder close the file: the moment it says it has."""
        holder.stdin.close()
        ready = select.select([holder.stdout], [], [], CALL_TIMEOUT)[0]
        line = holder.stdout.readline() if ready else b""
        self.assertEqual(line, b"app: released\n")
        return time.monotonic()

    def beside_the_check(self, moment):
        """The runner in place, started while the app's check holds the lock file:
        released at the runner's first try (`moment`), else once the runner
        has ended. The runner's result, and how long after that first try the check
        let go (None when not at once)."""
        holder = self.hold_lock()
        watch = OpenWatch(self.wp.to_unix(self.lock))
        self.addCleanup(watch.close)

        ended = threading.Event()

        def release_at_the_first_try():
            while not watch.wait(0.5):
                if ended.is_set():
                    return None
            tried = time.monotonic()
            return self.release(holder) - tried

        releasing = self.in_background(release_at_the_first_try) if moment else None
        try:
            result = self.runner("--reset", "--report", REPORT, *LIMIT)
        finally:
            ended.set()
        if not moment:
            self.release(holder)
            return result, None
        let_go = releasing.result()
        self.assertIsNotNone(let_go, "the runner never tried the file")
        return result, let_go

    def test_a_runner_starting_while_an_apps_check_holds_the_file(self):
        """The runner (in place) tries again for about 100 ms: the app's check, which
        holds the file for a moment, does not turn it away; one that holds it on does,
        without a process id when the file holds none."""
        done = f"exit status: 0\nfolder: {self.wp.app_dir()[0]}\nreset completed\n"
        with self.subTest(held="for a moment"):
            for _ in range(START_ATTEMPTS):
                self.fresh()
                with open(self.wp.to_unix(self.lock), "wb"):
                    pass
                before = self.snapshot()
                result, let_go = self.beside_the_check(moment=True)
                self.settle()
                if result.status != 67 or let_go <= RELEASE_IN_TIME:
                    break
                print(f"test_runner_lock: the check let go {let_go:.3f} s after the runner's "
                      "first try: again", file=sys.stderr)
            self.assertEqual((result.stdout.decode("utf-8"), result.status), (done, 0))
            self.assert_reset(REPORT, before, restarted=False)
        with self.subTest(held="on"):
            self.fresh()
            with open(self.wp.to_unix(self.lock), "wb"):
                pass
            before = self.snapshot()
            result, _ = self.beside_the_check(moment=False)
            self.settle()
            self.assertEqual((result.stdout.decode("utf-8"), result.status),
                             (UNDER_WAY + "\n", 67))
            self.assert_untouched(before)


class LockFileErrorTests(LockTestCase):

    def test_a_lock_file_that_cannot_be_opened(self):
        """Not started, status 2, nothing touched. The app's own check goes on past
        these (only a sharing violation is a reset under way)."""
        unset = "%LOCALAPPDATA%\\" + LOCK_NAME
        # (case, what stands at the lock path, hand-off or in place, the runner's
        #  LOCALAPPDATA, the path in the line, error code)
        cases = [
            ("a folder, hand-off", "folder", "hand-off", None, self.lock, 5),
            ("a folder, in place", "folder", "in place", None, self.lock, 5),
            ("no LOCALAPPDATA", None, "in place", "*", unset, 203),
            ("a relative LOCALAPPDATA", None, "in place", "AppData\\Local",
             "AppData\\Local\\" + LOCK_NAME, 161),
        ]
        # Wine run as root opens a read-only file for writing all the same.
        if os.geteuid() != 0:
            cases.append(("a read-only leftover", "read-only", "in place", None, self.lock, 5))
        for case, there, way, local, path, code in cases:
            with self.subTest(case=case):
                self.fresh()
                lock = self.wp.to_unix(self.lock)
                if there == "folder":
                    os.mkdir(lock)
                elif there == "read-only":
                    with open(lock, "wb") as f:
                        f.write(b"4321")
                    os.chmod(lock, 0o444)
                before = self.snapshot()
                env = {} if local is None else {"FR_STAND_IN_RUNNER_LOCALAPPDATA": local}
                if way == "hand-off":
                    printed, group = self.hand_off("pid", 30, "--reset", *LIMIT, report=REPORT,
                                                   **env)
                else:
                    with open(self.wp.to_unix(LINE_FILE), "wb") as f:
                        f.write(f'"{RUNNER}" --reset --report "{REPORT}" --time-limit '
                                f'{TIME_LIMIT}'.encode("utf-16-le"))
                    printed, group = self.app("line", RUNNER, LINE_FILE, "30", **env)
                self.addCleanup(kill_group, group)
                line = (f"not started: cannot open the lock file {path}: "
                        f"{self.wp.message(code)} (os error {code})")
                self.assertEqual(printed, refused(line, 2))
                self.settle()
                self.assert_untouched(before)
                self.remove_lock()


class NodeAppTests(LockTestCase):
    """A Node app, whose exe is node.exe. Where it lies outside the runner's folder, as
    Node installed on its own does, another node.exe is another program; beside the
    runner, as an app ships its runtime, it is another copy of the app. And the Node
    form of the app's check at its start."""

    NODE_APP_DIR = "C:\\Program Files\\Corvantix Node"
    SCRIPT = NODE_APP_DIR + "\\resources\\app.js"
    NODE_RUNNER = NODE_APP_DIR + "\\start_factory_reset.exe"
    NODE_BESIDE = NODE_APP_DIR + "\\node.exe"
    NODE_ELSEWHERE = "C:\\nodejs\\node.exe"
    LOG = "C:\\e2e-io\\node app.log"
    GO = "C:\\e2e-io\\go"
    OTHER_PID = "C:\\e2e-io\\other node.pid"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        wp = cls.prefix
        try:
            tarball = node_windows.tarball()
        except node_windows.Unavailable as e:
            raise AssertionError(f"Node.js for Windows: {e}") from None
        os.makedirs(wp.to_unix(cls.NODE_APP_DIR + "\\resources"), exist_ok=True)
        os.makedirs(os.path.dirname(wp.to_unix(cls.NODE_ELSEWHERE)), exist_ok=True)
        node_windows.extract_node_exe(tarball, wp.to_unix(cls.NODE_BESIDE))
        shutil.copy(wp.to_unix(cls.NODE_BESIDE), wp.to_unix(cls.NODE_ELSEWHERE))
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "node_app.js"),
                    wp.to_unix(cls.SCRIPT))
        shutil.copy(wp.to_unix(RUNNER), wp.to_unix(cls.NODE_RUNNER))
        shutil.copy(wp.exe, wp.to_unix(cls.NODE_APP_DIR + "\\factory_reset.exe"))

    def end_leftovers(self):
        super().end_leftovers()
        for pid in processes_of(b"node.exe", self.wp.env["WINEPREFIX"]):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)

    def other_node(self, node):
        """Another node.exe, the same file as the app's, running a script of its own:
        its process id in Windows."""
        pid_file = self.wp.to_unix(self.OTHER_PID)
        with contextlib.suppress(FileNotFoundError):
            os.remove(pid_file)
        script = (f"require('fs').writeFileSync({self.OTHER_PID!r}, String(process.pid));"
                  "setTimeout(() => {}, 300000);")
        for _ in range(START_ATTEMPTS):
            proc = self.started([self.wp.to_unix(node), "-e", script], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL)
            deadline = time.monotonic() + CALL_TIMEOUT
            while proc.poll() is None and time.monotonic() < deadline:
                with contextlib.suppress(FileNotFoundError, ValueError):
                    with open(pid_file, encoding="ascii") as f:
                        return int(f.read())
                time.sleep(0.2)
            kill_group(proc.pid)
            print(f"test_runner_lock: the other node.exe did not start ({proc.poll()})",
                  file=sys.stderr)
        raise AssertionError("the other node.exe never started")

    def node_hand_off(self, node):
        """The Node app, run by `node`, hands off (spawn, detached, as the README shows)
        beside another node.exe: that one's pid, every file before, the app's events
        and its exit status. Tried again while Wine did not start one of its
        processes."""
        log = self.wp.to_unix(self.LOG)
        for _ in range(START_ATTEMPTS):
            self.fresh()
            with contextlib.suppress(FileNotFoundError):
                os.remove(log)
            with open(self.wp.to_unix(self.GO), "wb"):
                pass
            other = self.other_node(node)
            before = self.snapshot()
            proc = self.started([self.wp.to_unix(node), self.SCRIPT, self.LOG, "hand-off",
                                 "spawn-detached", self.GO, self.NODE_RUNNER, REPORT, "--reset",
                                 *LIMIT], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            try:
                status = proc.wait(timeout=CALL_TIMEOUT)
            except subprocess.TimeoutExpired:
                raise WineHung(f"the Node app did not end: {read_events(log)}") from None
            self.settle()
            keys, text = read_report(self.wp.to_unix(REPORT))
            if keys and keys.get("outcome") in RESTARTING:
                # The restarted node.exe takes a while to log.
                deadline = time.monotonic() + CALL_TIMEOUT
                while not any("restarted" in e for e in read_events(log)):
                    if time.monotonic() > deadline:
                        break
                    time.sleep(0.2)
            time.sleep(3)  # a second restart would follow the first at once
            events = read_events(log)
            why = node_never_started(Attempt(events, status, None, keys, text, None))
            if why is None:
                return other, before, events, status
            print(f"test_runner_lock: {why}", file=sys.stderr)
        raise AssertionError(f"the Node app's hand-off never got its processes started: {why}")

    def test_another_node_exe_beside_a_node_apps_hand_off(self):
        # (case, the node.exe that runs the app and the other one, a copy of the app)
        cases = [("node.exe outside the runner's folder", self.NODE_ELSEWHERE, False),
                 ("node.exe beside the runner", self.NODE_BESIDE, True)]
        for case, node, a_copy in cases:
            with self.subTest(case=case):
                other, before, events, status = self.node_hand_off(node)
                self.assertEqual(status, 0, events)
                if a_copy:
                    self.assertEqual(events[1:], [
                        {"read": copies_line([other]) + "\n", "status": None},
                        {"exiting": True}])
                    self.assertEqual(self.snapshot(), before, "every file as it was")
                    self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS))
                    continue
                self.assertEqual(events[1:], [
                    {"read": "ready\n", "status": None}, {"exiting": True},
                    {"restarted": [self.LOG, "--factory-reset-outcome=completed",
                                   f"--factory-reset-report={REPORT}"]}])
                self.assert_reset(REPORT, before, restarted=None)

    def test_a_node_app_started_during_a_hand_off_exits(self):
        """The Node app's own check at its start: started while the C app's hand-off is
        under way, it says so and exits, starting no runner; the reset goes on, and the
        C app is started again once."""
        before = self.snapshot()
        log = self.wp.to_unix(self.LOG)
        with open(self.wp.to_unix(self.GO), "wb"):
            pass
        app = self.hand_off_under_way(10)
        for _ in range(START_ATTEMPTS):
            with contextlib.suppress(FileNotFoundError):
                os.remove(log)
            node = self.started([self.wp.to_unix(self.NODE_ELSEWHERE), self.SCRIPT, self.LOG,
                                 "hand-off", "spawn-detached", self.GO, self.NODE_RUNNER,
                                 SECOND_REPORT, "--reset", *LIMIT],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            status = node.wait(timeout=CALL_TIMEOUT)
            events = read_events(log)
            if events:
                break
            print(f"test_runner_lock: node.exe did not start ({status})", file=sys.stderr)
        self.assertEqual((events[1:], status), ([{"reset under way": "EBUSY"}], 75))
        self.assertFalse(app.done(), "the hand-off was still under way")
        printed, group = app.result()
        self.addCleanup(kill_group, group)
        self.assertRegex(printed, b"\\A" + AFTER_READY.pattern + b"\\Z")
        self.settle(LONGER_LIMIT)
        self.assert_reset(REPORT, before)


if __name__ == "__main__":
    unittest.main()
