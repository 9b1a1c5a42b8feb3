"""What the runner's end-to-end suites share: the app's install folder with the
runner, the tool and the plain C stand-in app in it, running the runner and the
app, and reading what they leave (the report, the app started again, the runner's
processes)."""

import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

from harness import (CALL_TIMEOUT, START_ATTEMPTS, PrefixTestCase, WineHung, kill_group,
                     processes_of, until_started)

from project_version import project_version

# Where an installer puts the app, the runner and the tool side by side; the space
# tests the quoting.
INSTALL_DIR = "C:\\Program Files\\Corvantix"
RUNNER = INSTALL_DIR + "\\start_factory_reset.exe"
APP = INSTALL_DIR + "\\corvantix.exe"
# The stand-in tool, under the tool's name; its processes are found by this folder.
STAND_IN_TOOL_DIR = "C:\\stand_in_tool"
# The report in a folder with spaces and characters beyond ASCII.
REPORT = "C:\\Berichte für Zoë\\reset report ✓.txt"
# Where the stand-in app, started again by the runner, appends the arguments it got.
RESTARTED_RECORD = "C:\\restarted.txt"
STATUS = {"completed": 0, "dry-run": 0, "failed": 1, "not-started": 2, "timed-out": 3,
          "app-still-running": 4}
USAGE_STATUS = 64
UTC = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
# What the stand-in app prints after the runner said "ready". The runner it
# started may end right then (its copy carries on), so its status may show.
AFTER_READY = re.compile(rb"app: ready\n(?:runner status \d+\n)?app: exiting\n")


def stand_in_processes(prefix):
    return processes_of(STAND_IN_TOOL_DIR[3:].encode(), prefix)


def end_stand_in_processes(prefix):
    for pid in stand_in_processes(prefix):
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)


def runner_processes(prefix):
    return processes_of(b"start_factory_reset.exe", prefix)


def never_started(out, status):
    """The app, or the runner it started, never ran: nothing ran, so it may be
    started again. Every refusal of the runner writes a line, so an empty read
    with status 1 is Wine failing to start it."""
    return (b"error 1359" in out or (not out and status == 1)
            or out == b'app: read ""\nrunner status 1\napp: exiting\n')


class RunnerTestCase(PrefixTestCase):
    """The install folder in the shared prefix, and the calls on it."""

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
        built = os.environ.get("FR_STAND_IN_TOOL", "")
        if not os.path.isfile(built):
            raise AssertionError("FR_STAND_IN_TOOL does not name a built file")
        # The runner runs a tool only under the tool's name.
        os.makedirs(wp.to_unix(STAND_IN_TOOL_DIR), exist_ok=True)
        cls.stand_in_tool = STAND_IN_TOOL_DIR + "\\factory_reset.exe"
        shutil.copy(built, wp.to_unix(cls.stand_in_tool))

    def setUp(self):
        super().setUp()
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.wp.to_unix(RESTARTED_RECORD))

    def env(self, **extra):
        return dict(self.wp.env, FR_STAND_IN_RESTARTED=RESTARTED_RECORD, **extra)

    def runner(self, *args, **env):
        """Runs the runner; again when Wine did not start it, or it could not start
        the tool (1359): nothing ran, so nothing is repeated."""
        return until_started(lambda: self.wp.wine(self.wp.to_unix(RUNNER), *args,
                                                  env=self.env(**env)),
                             lambda r: (r.status, r.stdout) == (1, b"")
                             or b"(os error 1359)\n" in r.stdout, "start_factory_reset.exe")

    def report(self, path=REPORT):
        """The report's keys and its whole text. The keys every report has, the
        app's process id and the number of runs are checked for their form and left
        out."""
        with open(self.wp.to_unix(path), encoding="utf-8", newline="") as f:
            text = f.read()
        keys = dict(line.split(": ", 1) for line in text.split("\n\n", 1)[0].splitlines())
        self.assertEqual((keys.pop("format", None), keys.pop("runner version", None)),
                         ("1", project_version()), text)
        for key in ("started", "ended"):
            self.assertRegex(keys.pop(key, ""), UTC, text)
        self.assertRegex(keys.pop("app process id", "0"), r"^\d+$")
        # How many runs a held file took depends on the clock; the unit tests and
        # the Node rows count them.
        self.assertRegex(keys.pop("attempts", "1"), r"^[1-9]\d*$")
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

    def wait_for_the_runner(self):
        """Until no runner runs in the prefix: its report is then final."""
        deadline = time.monotonic() + CALL_TIMEOUT
        while runner_processes(self.wp.env["WINEPREFIX"]):
            if time.monotonic() > deadline:
                raise WineHung("the runner did not end")
            time.sleep(0.3)

    def app(self, *args, cwd=None, exe=APP, watch=None, **env):
        """Runs the stand-in app in plain C (see stand_in_app_c.c), or a copy of it at
        `exe`: what it prints, and its process group. Started again when it, or the
        runner it started, never ran. `watch` is called with what it printed so far,
        after each read, to act while it runs."""
        for _ in range(START_ATTEMPTS):
            proc = subprocess.Popen(
                [self.wp.loader, self.wp.to_unix(exe), *args], env=self.env(**env),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                start_new_session=True, cwd=cwd)
            out = b""
            deadline = time.monotonic() + CALL_TIMEOUT
            try:
                # Not to the end of the output: the runner and the restarted app may
                # hold the pipe after the app has gone.
                while not out.endswith(b"app: exiting\n"):
                    if time.monotonic() > deadline:
                        raise WineHung(f"the stand-in app did not end: {out!r}")
                    ready, _, _ = select.select([proc.stdout], [], [], 1)
                    chunk = os.read(proc.stdout.fileno(), 4096) if ready else None
                    if chunk == b"":
                        break
                    out += chunk or b""
                    if watch and chunk:
                        watch(out)
                status = proc.wait(timeout=CALL_TIMEOUT)
            finally:
                proc.stdout.close()
            if not never_started(out, status):
                self.app_status = status  # for a row that looks at it
                return out, proc.pid
            kill_group(proc.pid)
            print(f"runner_harness: the stand-in app or its runner did not start: {out!r}",
                  file=sys.stderr)
        raise AssertionError(f"the stand-in app never started: {out!r}, status {status}")

    def hand_off(self, how, linger, *options, report=REPORT, **env):
        """The stand-in app hands off (`how`: by pid, by handle, in a job): what it
        prints."""
        return self.app("hand-off", how, RUNNER, report, str(linger), *options, **env)
