"""Runs factory_reset.exe under Wine for the end-to-end tests.

Each test process gets a Wine prefix of its own in a temporary folder, made
once and removed at the end, through the project's Wine driver
(tools/wine_driver.py): every call into Wine is bounded, and a helper call
that fails is never read as an answer.

Paths come from the environment (set by CTest):
  FR_EXE         factory_reset.exe
  FR_E2E_HELPER  e2e_helper.exe
  FR_WINE        the Wine loader (default: wine64 on PATH, else /usr/lib/wine/wine64)
"""

import contextlib
import os
import re
import select
import shutil
import subprocess
import sys
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from wine_driver import (APP_IDENTIFIER, CALL_TIMEOUT, CREDENTIAL_ACCOUNTS,  # noqa: E402,F401
                         CREDENTIAL_TARGETS, DATABASE, DATABASE_SHM, DATABASE_WAL, LOCAL_FILES,
                         OTHER_APP_CREDENTIAL, SESSION_FILE, START_ATTEMPTS, HelperFailed, Prefix,
                         Result, WineHung, calls_from_image, files_after, files_before,
                         kill_group, loaded_modules, never_ran, until_started)

DRY_RUN_LINE = b"Dry run: no files or credentials removed.\n"
COMPLETED_LINE = b"Factory reset completed.\n"
BACKTRACE_NOTE = (b"note: run with `FACTORY_RESET_BACKTRACE=1` environment variable"
                  b" to display a backtrace\n")
NO_CONFIG_DIR = "could not resolve config directory (set HOME / APPDATA / XDG_CONFIG_HOME)"

# The hex form of a spawned command line must fit in the helper's own command
# line; a longer one goes through a file.
SPAWN_HEX_LIMIT = 16384
# The helper's status when it could not start the tool at all.
CHILD_NOT_STARTED = 4


def _required_path(name):
    value = os.environ.get(name)
    if not value or not os.path.isfile(value):
        raise AssertionError(f"{name} does not name a built file ({value!r})")
    return os.path.abspath(value)


def utf16_hex(command_line):
    """A command line as UTF-16 code units in hex; lone surrogates are kept."""
    data = command_line.encode("utf-16-le", "surrogatepass")
    return "".join(f"{int.from_bytes(data[i:i + 2], 'little'):04x}"
                   for i in range(0, len(data), 2))


def quote_escaped(text):
    """The tool's quoting, for the plain ASCII texts these tests meet."""
    escapes = {"\\": "\\\\", '"': '\\"', "\0": "\\0", "\t": "\\t", "\n": "\\n", "\r": "\\r"}
    out = []
    for ch in text:
        if ch in escapes:
            out.append(escapes[ch])
        elif " " <= ch <= "~":
            out.append(ch)
        else:
            raise ValueError(f"test expects ASCII here, got {ch!r} in {text!r}")
    return '"' + "".join(out) + '"'


def failure_report(message, backtrace_note=True):
    """Regex (bytes) for a failure report; thread id and source position vary."""
    pattern = (rb"\nthread 'main' \((\d+)\) panicked at ((?:[\w.-]+\\)+[\w.-]+):(\d+):(\d+):\n"
               + re.escape(message.encode("utf-8") + b"\n"))
    if backtrace_note:
        pattern += re.escape(BACKTRACE_NOTE)
    return pattern


_TERMINAL_ESCAPES = re.compile(
    rb"\x1b\[[0-?]*[ -/]*[@-~]"           # CSI: cursor, colour, show/hide
    rb"|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)"  # OSC: window title
    rb"|\x1b[()][0-9A-Za-z]"              # character set selection
    rb"|\x1b[=>78]")


def strip_terminal(data):
    """What a person sees in the terminal, as text lines with bare line feeds."""
    return _TERMINAL_ESCAPES.sub(b"", data).replace(b"\r", b"")


def processes_of(exe_name, prefix=None, program_only=False):
    """Linux processes of an exe still running (Wine keeps the exe path in argv), in
    the Wine prefix `prefix` when given; with `program_only`, not those that only
    name it in their arguments."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
                if exe_name not in (cmdline.split(b"\0", 1)[0] if program_only else cmdline):
                    continue
            if prefix is not None:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if b"\0WINEPREFIX=" + prefix.encode() + b"\0" not in b"\0" + f.read():
                        continue
            found.append(int(pid))
    return found


class WinePrefix(Prefix):
    """A throwaway Wine prefix for factory_reset.exe and its checks."""

    def __init__(self, windows_version=None):
        self.exe = _required_path("FR_EXE")
        super().__init__(_required_path("FR_E2E_HELPER"), name="fr-e2e-",
                         windows_version=windows_version)
        try:
            self.io_dir = os.path.join(self.path, "drive_c", "e2e-io")
            os.makedirs(self.io_dir)
            self.default_roaming_setting = self._shell_folder_setting()
        except BaseException:
            self.close()
            raise

    def wine(self, *args, **kwargs):
        return self.call(*args, **kwargs)

    def helper(self, *args, check=True):
        result = self.call_helper(*args)
        if check and result.status != 0:
            raise HelperFailed(f"e2e_helper {args!r} failed with {result.status}: "
                               f"{result.stderr!r} {result.stdout!r}")
        return result

    def folder_line(self, roaming=None):
        return ("App config dir: " + self.app_dir(roaming)[0] + "\n").encode("utf-8")

    def clear_app_dir(self, roaming=None):
        app = self.app_dir(roaming)[1]
        if os.path.lexists(app):
            subprocess.run(["chmod", "-R", "u+w", app], check=False, timeout=30)
            shutil.rmtree(app)

    def state(self):
        """What the app folder and the credential store hold, for a failure message."""
        lines = []
        with contextlib.suppress(Exception):
            app = self.app_dir()[1]
            lines.append(f"{self.app_dir()[0]}: "
                         f"{sorted(os.listdir(app)) if os.path.isdir(app) else 'absent'}")
        try:
            lines.append(f"credential store: {self.cred_list()}")
        except AssertionError as e:
            lines.append(f"credential store: cannot list: {e}")
        return "\n".join(lines)

    # --- roaming folder setting -----------------------------------------

    def _shell_folder_setting(self):
        return self.ask("appdata-setting", answers={0: rb"([^\n]+)\n"})[1].group(1).decode()

    def _set_shell_folder(self, value):
        self.ask("appdata-setting", value, answers={0: rb"set\n"})

    @contextlib.contextmanager
    def roaming_moved_to(self, windows_path):
        """Points the user's roaming folder elsewhere for the duration."""
        self._set_shell_folder(windows_path)
        try:
            yield
        finally:
            self._set_shell_folder(self.default_roaming_setting)

    # --- running the tool -----------------------------------------------

    def _env(self, extra):
        env = dict(self.env)
        for name, value in (extra or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def run(self, *args, stderr="pipe", env=None):
        """Runs the tool straight from the Wine loader. stderr: pipe | file | devfull."""
        if stderr == "pipe":
            return self.wine(self.exe, *args, env=self._env(env))
        path = "/dev/full" if stderr == "devfull" else os.path.join(self.io_dir, "direct.err")
        with open(path, "wb") as err:
            result = self.wine(self.exe, *args, env=self._env(env), stderr=err)
        written = b""
        if stderr == "file":
            with open(path, "rb") as f:
                written = f.read()
        return Result(result.stdout, written, result.status)

    def spawn(self, command_line, stderr="file", env=None, program="factory_reset.exe"):
        """Starts the tool with this exact command line (after the program name).

        stderr: file | pipe | none | inherit. The command line is taken as
        UTF-16 code units, so unpaired surrogates reach the tool as such.
        """
        full = program + (" " + command_line if command_line else "")
        out_path = os.path.join(self.io_dir, "spawn.out")
        err_path = os.path.join(self.io_dir, "spawn.err")
        for p in (out_path, err_path):
            with contextlib.suppress(FileNotFoundError):
                os.remove(p)
        units = utf16_hex(full)
        if len(units) > SPAWN_HEX_LIMIT:
            # Too long for the helper's own command line: hand it over in a file.
            with open(os.path.join(self.io_dir, "spawn.cmdline"), "wb") as f:
                f.write(full.encode("utf-16-le", "surrogatepass"))
            units = "@C:\\e2e-io\\spawn.cmdline"
        args = ["spawn", self.to_windows(self.exe), units,
                "C:\\e2e-io\\spawn.out", stderr]
        if stderr in ("file", "pipe"):
            args.append("C:\\e2e-io\\spawn.err")
        args.append(str(CALL_TIMEOUT * 1000))
        for _ in range(START_ATTEMPTS):
            result = self.call_helper(*args, env=self._env(env), timeout=CALL_TIMEOUT + 60)
            if result.status != CHILD_NOT_STARTED:
                break
            # It never ran, so starting it again repeats nothing.
            print(f"harness: factory_reset.exe did not start: {result!r}", file=sys.stderr)
        match = re.fullmatch(rb"status (\d+)\n", result.stdout)
        if result.status == 3:
            raise WineHung(f"factory_reset.exe hung: {full!r}")
        if result.status != 0 or not match:
            raise HelperFailed(f"spawn failed ({result.status}): {result!r}")
        with open(out_path, "rb") as f:
            out = f.read()
        err = result.stderr
        if stderr in ("file", "pipe"):
            with open(err_path, "rb") as f:
                err = f.read()
        return Result(out, err, int(match.group(1)))

    def run_in_console(self, *args, env=None):
        """Runs the tool on a pseudo-terminal, where Wine gives it a console.

        Returns the terminal output with escape sequences and carriage
        returns removed; standard output and error both show there.
        """
        master, slave = os.openpty()
        tty.setraw(slave)
        proc = subprocess.Popen([self.loader, self.exe, *args], env=self._env(env), stdin=slave,
                                stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        data = b""
        deadline = time.monotonic() + CALL_TIMEOUT
        quiet_since = None
        try:
            while True:
                now = time.monotonic()
                if now > deadline:
                    raise WineHung(f"console run did not end: {args!r}")
                ready, _, _ = select.select([master], [], [], 0.5)
                if ready:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # EIO: every writer has gone
                        break
                    if not chunk:
                        break
                    data += chunk
                    quiet_since = None
                elif proc.poll() is not None:
                    # Ended, yet something still holds the terminal: stop once it is quiet.
                    quiet_since = quiet_since or now
                    if now - quiet_since > 3:
                        break
            status = proc.wait(timeout=max(1, deadline - time.monotonic()))
        except (WineHung, subprocess.TimeoutExpired, KeyboardInterrupt):
            kill_group(proc.pid)
            proc.wait(timeout=30)
            raise WineHung(f"console run did not end: {args!r}") from None
        finally:
            os.close(master)
        return Result(b"", strip_terminal(data), status)


class _StateOnFailure:
    """Passes a test's outcome on; a failed check first shows what the app
    folder and the credential store held at that moment."""

    def __init__(self, result, prefix):
        self._result = result
        self._prefix = prefix

    def __getattr__(self, name):
        return getattr(self._result, name)

    def _show(self, test, err):
        if err is not None and not issubclass(err[0], (WineHung, unittest.SkipTest)):
            print(f"\n--- when {test.id()} failed:\n{self._prefix.state()}", file=sys.stderr)

    def addFailure(self, test, err):
        self._show(test, err)
        self._result.addFailure(test, err)

    def addError(self, test, err):
        self._show(test, err)
        self._result.addError(test, err)

    def addSubTest(self, test, subtest, err):
        self._show(subtest, err)
        self._result.addSubTest(test, subtest, err)


class PrefixTestCase(unittest.TestCase):
    """Shares one prefix among the tests of a module (one test process). A module
    whose programs need another Windows version than Wine's default sets
    `windows_version` on its first test class."""

    prefix = None
    windows_version = None

    @classmethod
    def setUpClass(cls):
        if PrefixTestCase.prefix is None:
            PrefixTestCase.prefix = WinePrefix(cls.windows_version)
            unittest.addModuleCleanup(PrefixTestCase._close_prefix)

    @staticmethod
    def _close_prefix():
        if PrefixTestCase.prefix is not None:
            PrefixTestCase.prefix.close()
            PrefixTestCase.prefix = None

    def setUp(self):
        self.wp = PrefixTestCase.prefix
        self.wp.clear_app_dir()

    def run(self, result=None):
        if result is None or PrefixTestCase.prefix is None:
            return super().run(result)
        return super().run(_StateOnFailure(result, PrefixTestCase.prefix))

    def assertReport(self, result, message, before=b"", backtrace_note=True):
        """Standard error is `before` then exactly the failure report; status 101."""
        self.assertEqual(result.stdout, b"")
        pattern = re.escape(before) + failure_report(message, backtrace_note)
        self.assertRegex(result.stderr, b"\\A" + pattern + b"\\Z")
        self.assertEqual(result.status, 101, result.stderr)
