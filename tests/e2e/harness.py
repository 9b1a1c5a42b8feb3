"""Runs factory_reset.exe under Wine for the end-to-end tests.

Each test process gets a Wine prefix of its own in a temporary folder, made
once and removed at the end. Every call into Wine is bounded: a Wine that
hangs fails the test instead of hanging the run.

Paths come from the environment (set by CTest):
  FR_EXE         factory_reset.exe
  FR_E2E_HELPER  e2e_helper.exe
  FR_WINE        the Wine loader (default: wine64 on PATH, else /usr/lib/wine/wine64)
"""

import collections
import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import tty
import unittest

APP_IDENTIFIER = "com.corvantix.desktop"
LOCAL_FILES = ("corvantix.db", "corvantix.db-wal", "corvantix.db-shm", "premium_session_v1.json")
CREDENTIAL_TARGETS = tuple(
    f"{account}.{APP_IDENTIFIER}"
    for account in ("openai_api_key", "claude_api_key", "grok_api_key", "hf_token"))

DRY_RUN_LINE = b"Dry run: no files or credentials removed.\n"
COMPLETED_LINE = b"Factory reset completed.\n"
BACKTRACE_NOTE = (b"note: run with `FACTORY_RESET_BACKTRACE=1` environment variable"
                  b" to display a backtrace\n")
NO_CONFIG_DIR = "could not resolve config directory (set HOME / APPDATA / XDG_CONFIG_HOME)"

SHELL_FOLDERS_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"

# Generous: a cold Wine can take a while to start a process on a loaded machine.
CALL_TIMEOUT = 120
PREFIX_TIMEOUT = 300

# The hex form of a spawned command line must fit in the helper's own command
# line; a longer one goes through a file.
SPAWN_HEX_LIMIT = 16384

Result = collections.namedtuple("Result", "stdout stderr status")


class WineHung(AssertionError):
    """A Wine process outlived its time limit; it fails the test that ran it."""


def _loader():
    configured = os.environ.get("FR_WINE")
    if configured:
        return configured
    return shutil.which("wine64") or "/usr/lib/wine/wine64"


def _required_path(name):
    value = os.environ.get(name)
    if not value or not os.path.isfile(value):
        raise AssertionError(f"{name} does not name a built file ({value!r})")
    return os.path.abspath(value)


def _run(argv, env, timeout, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
         stderr=subprocess.PIPE):
    """Runs a process with a hard limit; its whole process group dies on a hang.

    Ends when the process ends, not when its pipes close: a Wine service that
    it started may hold them open long after.
    """
    proc = subprocess.Popen(argv, env=env, stdin=stdin, stdout=stdout, stderr=stderr,
                            start_new_session=True)
    captured = {}

    def drain(name, stream):
        chunks = []
        captured[name] = chunks
        with stream:
            for chunk in iter(lambda: stream.read1(65536), b""):
                chunks.append(chunk)

    readers = [threading.Thread(target=drain, args=(name, stream), daemon=True)
               for name, stream in (("out", proc.stdout), ("err", proc.stderr)) if stream]
    for reader in readers:
        reader.start()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)
        raise WineHung(f"timed out after {timeout} s: {argv!r}") from None
    for reader in readers:
        reader.join(timeout=5)
    return Result(b"".join(captured.get("out", [])), b"".join(captured.get("err", [])),
                  proc.returncode)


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


class WinePrefix:
    """A throwaway Wine prefix with a running wineserver."""

    def __init__(self):
        self.exe = _required_path("FR_EXE")
        self.helper_exe = _required_path("FR_E2E_HELPER")
        self.loader = _loader()
        if not os.path.exists(self.loader):
            raise AssertionError(f"no Wine loader at {self.loader}")
        self.wineserver = os.path.join(os.path.dirname(os.path.realpath(self.loader)),
                                       "wineserver")
        if not os.path.exists(self.wineserver):
            self.wineserver = shutil.which("wineserver") or self.wineserver
        self.root = tempfile.mkdtemp(prefix="fr-e2e-")
        self.path = os.path.join(self.root, "prefix")
        self.env = dict(os.environ)
        for name in ("FACTORY_RESET_BACKTRACE", "WINEDEBUG", "WINEDLLOVERRIDES", "DISPLAY",
                     "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.env.update(WINEPREFIX=self.path, WINEDLLOVERRIDES="mscoree,mshtml=",
                        WINEDEBUG="-all", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self._server_started = False
        try:
            self._create()
        except BaseException:
            self.close()
            raise

    def _create(self):
        boot = _run([self.loader, "wineboot", "-i"], self.env, PREFIX_TIMEOUT)
        if boot.status != 0:
            raise AssertionError(f"wineboot failed ({boot.status}): {boot.stderr[-2000:]!r}")
        _run([self.wineserver, "-w"], self.env, CALL_TIMEOUT)
        # A server that stays up makes every later call fast and keeps it out
        # of the terminal of the console test.
        _run([self.wineserver, "-p"], self.env, CALL_TIMEOUT, stdout=subprocess.DEVNULL,
             stderr=subprocess.DEVNULL)
        self._server_started = True
        # The first program starts Wine's services, which keep whatever
        # standard handles it had: give them none of ours.
        self.wine("wineboot", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.io_dir = os.path.join(self.path, "drive_c", "e2e-io")
        os.makedirs(self.io_dir)
        self.default_roaming = self.roaming()
        if self.default_roaming is None:
            raise AssertionError("the new prefix has no roaming AppData folder")
        self.default_roaming_setting = self._shell_folder_setting()

    def close(self):
        if self._server_started:
            with contextlib.suppress(WineHung):
                _run([self.wineserver, "-k"], self.env, CALL_TIMEOUT)
            self._server_started = False
        shutil.rmtree(self.root, ignore_errors=True)

    # --- Wine processes -------------------------------------------------

    def wine(self, *args, env=None, timeout=CALL_TIMEOUT, **kwargs):
        return _run([self.loader, *args], env or self.env, timeout, **kwargs)

    def helper(self, *args, check=True):
        result = self.wine(self.helper_exe, *args)
        if check and result.status != 0:
            raise AssertionError(f"e2e_helper {args!r} failed with {result.status}: "
                                 f"{result.stderr!r} {result.stdout!r}")
        return result

    # --- paths ----------------------------------------------------------

    def roaming(self):
        """The roaming AppData folder as Windows reports it, or None."""
        result = self.helper("roaming", check=False)
        if result.status != 0:
            return None
        return result.stdout.decode("utf-8").rstrip("\n")

    def to_unix(self, windows_path):
        """Maps C:\\... onto the prefix; names are matched without case, as Wine does."""
        drive, _, rest = windows_path.partition(":")
        current = os.path.realpath(os.path.join(self.path, "dosdevices", drive.lower() + ":"))
        for name in filter(None, rest.split("\\")):
            try:
                match = next((e for e in os.listdir(current) if e.lower() == name.lower()), name)
            except (FileNotFoundError, NotADirectoryError):
                match = name
            current = os.path.join(current, match)
        return current

    def to_windows(self, unix_path):
        root = os.path.realpath(os.path.join(self.path, "dosdevices", "z:"))
        if root != "/":
            raise AssertionError(f"drive Z: is {root}, not /")
        return "Z:" + os.path.abspath(unix_path).replace("/", "\\")

    def app_dir(self, roaming=None):
        """(Windows path, Unix path) of the application's folder."""
        windows = (roaming or self.default_roaming) + "\\" + APP_IDENTIFIER
        return windows, self.to_unix(windows)

    def folder_line(self, roaming=None):
        return ("App config dir: " + self.app_dir(roaming)[0] + "\n").encode("utf-8")

    def message(self, code):
        """The system's text for an error code, as the tool must quote it."""
        return self.helper("message", str(code)).stdout.decode("utf-8").rstrip("\n")

    # --- roaming folder setting -----------------------------------------

    def _shell_folder_setting(self):
        result = self.wine("reg", "query", SHELL_FOLDERS_KEY, "/v", "AppData")
        match = re.search(rb"AppData\s+REG_EXPAND_SZ\s+([^\r\n]+)", result.stdout)
        if result.status != 0 or not match:
            raise AssertionError(f"cannot read the AppData shell folder: {result!r}")
        return match.group(1).decode("ascii")

    def _set_shell_folder(self, value):
        result = self.wine("reg", "add", SHELL_FOLDERS_KEY, "/v", "AppData", "/t",
                           "REG_EXPAND_SZ", "/d", value, "/f")
        if result.status != 0:
            raise AssertionError(f"reg add AppData={value!r} failed: {result!r}")

    @contextlib.contextmanager
    def roaming_moved_to(self, windows_path):
        """Points the user's roaming folder elsewhere for the duration."""
        self._set_shell_folder(windows_path)
        try:
            yield
        finally:
            self._set_shell_folder(self.default_roaming_setting)

    # --- local data -----------------------------------------------------

    def seed(self, names, roaming=None, content=b"seed"):
        app = self.app_dir(roaming)[1]
        os.makedirs(app, exist_ok=True)
        for name in names:
            with open(os.path.join(app, name), "wb") as f:
                f.write(content)

    def present(self, names=LOCAL_FILES, roaming=None):
        app = self.app_dir(roaming)[1]
        return {n for n in names if os.path.lexists(os.path.join(app, n))}

    def clear_app_dir(self, roaming=None):
        app = self.app_dir(roaming)[1]
        if os.path.lexists(app):
            subprocess.run(["chmod", "-R", "u+w", app], check=False, timeout=30)
            shutil.rmtree(app)

    @contextlib.contextmanager
    def held_open(self, windows_path, seconds=120):
        """Another process holds the file open with no sharing."""
        proc = subprocess.Popen([self.loader, self.helper_exe, "hold", windows_path, str(seconds)],
                                env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            ready, _, _ = select.select([proc.stdout], [], [], CALL_TIMEOUT)
            line = proc.stdout.readline() if ready else b""
            if line != b"ready\n":
                raise AssertionError(f"holder did not start: {line!r} {proc.poll()!r}")
            yield
        finally:
            proc.stdin.close()
            try:
                proc.wait(timeout=CALL_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=30)
                raise WineHung("the holder did not end when told to") from None
            finally:
                proc.stdout.close()
                proc.stderr.close()

    # --- credentials ----------------------------------------------------

    def cred_write(self, target, kind="generic"):
        return self.helper("cred-write", target, kind, check=False).status == 0

    def cred_delete(self, target, kind="generic"):
        self.helper("cred-delete", target, kind)

    def cred_exists(self, target, kind="generic"):
        status = self.helper("cred-exists", target, kind, check=False).status
        if status not in (0, 1):
            raise AssertionError(f"CredReadW failed for {target} ({kind})")
        return status == 0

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
        result = self.wine(self.helper_exe, *args, env=self._env(env),
                           timeout=CALL_TIMEOUT + 60)
        match = re.fullmatch(rb"status (\d+)\n", result.stdout)
        if result.status == 3:
            raise WineHung(f"factory_reset.exe hung: {full!r}")
        if result.status != 0 or not match:
            raise AssertionError(f"spawn failed ({result.status}): {result!r}")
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
        except (WineHung, subprocess.TimeoutExpired):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=30)
            raise WineHung(f"console run did not end: {args!r}") from None
        finally:
            os.close(master)
        return Result(b"", strip_terminal(data), status)


class PrefixTestCase(unittest.TestCase):
    """Shares one prefix among the tests of a module (one test process)."""

    prefix = None

    @classmethod
    def setUpClass(cls):
        if PrefixTestCase.prefix is None:
            PrefixTestCase.prefix = WinePrefix()
            unittest.addModuleCleanup(PrefixTestCase._close_prefix)

    @staticmethod
    def _close_prefix():
        if PrefixTestCase.prefix is not None:
            PrefixTestCase.prefix.close()
            PrefixTestCase.prefix = None

    def setUp(self):
        self.wp = PrefixTestCase.prefix
        self.wp.clear_app_dir()

    def assertReport(self, result, message, before=b"", backtrace_note=True):
        """Standard error is `before` then exactly the failure report; status 101."""
        self.assertEqual(result.stdout, b"")
        pattern = re.escape(before) + failure_report(message, backtrace_note)
        self.assertRegex(result.stderr, b"\\A" + pattern + b"\\Z")
        self.assertEqual(result.status, 101, result.stderr)
