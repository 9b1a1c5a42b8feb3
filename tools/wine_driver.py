#!/usr/bin/env python3
"""Drives Wine for the end-to-end tests, the footprint benchmark and the demo.

A Prefix is a throwaway Wine prefix with one wineserver kept up for its life,
removed on close. Every call into Wine has a time limit after which its whole
process group is killed, so a hung Wine fails the caller instead of hanging it.
Answers of tests/e2e/e2e_helper.exe are read strictly: a call that failed,
timed out or printed anything but a well-formed answer raises HelperFailed with
the helper's own output; it is never taken for "no".

Run as a script it is the CMake test emulator (tests/wine-run):
  wine_driver.py exec PROGRAM [ARGS...]
runs PROGRAM in a prefix shared by every build on the machine, made once under
a lock ($WINEPREFIX, else $FR_WINEPREFIX, else $TMPDIR/factory_reset-wine-UID),
within $FR_WINE_TIMEOUT seconds (default 300).

Environment: FR_WINE names the Wine loader (default: wine64 on PATH, else
/usr/lib/wine/wine64). FR_KEEP_PREFIX=1 keeps each throwaway prefix when it is
closed (its wineserver stopped) and names it on standard error, for a look.
"""

import collections
import contextlib
import ctypes
import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pe_image import PE  # noqa: E402

# The app's facts as the tool must meet them, for the e2e tests, the demo and
# the benchmark: the files it removes from the app's folder and the generic
# credentials it removes, each in the order of removal.
APP_IDENTIFIER = "com.corvantix.desktop"
LOCAL_FILES = ("corvantix.db", "corvantix.db-wal", "corvantix.db-shm", "premium_session_v1.json")
DATABASE, DATABASE_WAL, DATABASE_SHM, SESSION_FILE = LOCAL_FILES
CREDENTIAL_ACCOUNTS = ("openai_api_key", "claude_api_key", "grok_api_key", "hf_token")
CREDENTIAL_TARGETS = tuple(f"{account}.{APP_IDENTIFIER}" for account in CREDENTIAL_ACCOUNTS)
# Another app's credential under an account of this one: a reset leaves it alone.
OTHER_APP_CREDENTIAL = f"{CREDENTIAL_ACCOUNTS[0]}.com.example.other"

# Generous: a cold Wine can take a while to start a process on a loaded machine.
CALL_TIMEOUT = 120
PREFIX_TIMEOUT = 300
PR_SET_CHILD_SUBREAPER = 36
# The helper's first line: without it, the helper never ran.
HELPER_STARTED = b"e2e_helper\n"
START_ATTEMPTS = 3


def files_before(name):
    """The local files a reset removes before `name`."""
    return LOCAL_FILES[:LOCAL_FILES.index(name)]


def files_after(name):
    """The local files a reset comes to after `name`."""
    return LOCAL_FILES[LOCAL_FILES.index(name) + 1:]


Result = collections.namedtuple("Result", "stdout stderr status")
Measured = collections.namedtuple("Measured", "result seconds maxrss_kib")


def never_ran(result):
    """Under load Wine now and then fails to start a process at all: status 1,
    nothing printed. Such a start ran nothing, so it may be made again."""
    return result == Result(b"", b"", 1)


def until_started(start, unstarted=never_ran, name="a program"):
    """The result of start(), called again (a few times at most) while
    unstarted(result) shows that nothing ran; a start that ran is never repeated."""
    for _ in range(START_ATTEMPTS):
        result = start()
        if not unstarted(result):
            break
        print(f"wine_driver: {name} did not start: {result!r}", file=sys.stderr)
    return result


# --- traces ------------------------------------------------------------------

RELAY_CALL = re.compile(r"^[0-9a-f]+:Call ([\w.-]+)\.(\w+)\((.*)\) ret=([0-9a-f]+)$")
LOADED = re.compile(r'trace:loaddll:\w+ Loaded L"(.*)" at ([0-9A-Fa-f]+): (\w+)')


def unescape(text):
    """A path or argument as the trace shows it, its backslashes undoubled."""
    return text.replace("\\\\", "\\")


def loaded_modules(log):
    """{Windows path in lower case: load address} of each module that the
    +loaddll lines of a trace (a list of lines) show."""
    return {unescape(m.group(1)).lower(): int(m.group(2), 16)
            for m in map(LOADED.search, log) if m}


def calls_from_image(log, exe):
    """(dll, function, arguments) of each +relay call in the trace whose return
    address lies in the image of `exe` (a Linux path): the calls the exe makes
    itself, not those Wine's DLLs make of each other. None when the trace does
    not show where the exe was loaded."""
    name = "\\" + os.path.basename(exe).lower()
    bases = [base for path, base in loaded_modules(log).items() if path.endswith(name)]
    if len(bases) != 1:
        return None
    low, high = bases[0], bases[0] + PE.read(exe).image_size
    return [(m.group(1), m.group(2), unescape(m.group(3))) for m in map(RELAY_CALL.match, log)
            if m and low <= int(m.group(4), 16) < high]


class WineHung(AssertionError):
    """A Wine process outlived its time limit; it fails whoever ran it."""


class HelperFailed(AssertionError):
    """A helper call failed or gave no clear answer: a fault, never an answer."""


def loader():
    return os.environ.get("FR_WINE") or shutil.which("wine64") or "/usr/lib/wine/wine64"


def environment(path, inherit=False):
    """The environment of every call into the prefix at `path`. A throwaway
    prefix gets a clean one; the shared test prefix keeps the caller's."""
    env = dict(os.environ)
    if not inherit:
        for name in ("FACTORY_RESET_BACKTRACE", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env.update(LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.update(WINEPREFIX=path, WINEDLLOVERRIDES="mscoree,mshtml=", WINEDEBUG="-all")
    return env


def kill_group(pgid):
    with contextlib.suppress(ProcessLookupError):
        os.killpg(pgid, signal.SIGKILL)


def run(argv, env, timeout=CALL_TIMEOUT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, cwd=None):
    """Runs a process in a process group of its own, within `timeout` seconds.

    Ends when the process ends, not when its pipes close: a Wine service that
    it started may hold them open long after. On a hang, or when this process
    is stopped meanwhile, the whole group is killed.
    """
    proc = subprocess.Popen(argv, env=env, stdin=stdin, stdout=stdout, stderr=stderr, cwd=cwd,
                            start_new_session=True)
    captured = {}

    def drain(name, stream):
        chunks = captured.setdefault(name, [])
        with stream:
            for chunk in iter(lambda: stream.read1(65536), b""):
                chunks.append(chunk)

    readers = [threading.Thread(target=drain, args=(name, stream), daemon=True)
               for name, stream in (("out", proc.stdout), ("err", proc.stderr)) if stream]
    for reader in readers:
        reader.start()
    hung = False
    try:
        proc.wait(timeout=timeout)
    except BaseException as e:
        kill_group(proc.pid)
        proc.wait(timeout=30)
        if not isinstance(e, subprocess.TimeoutExpired):
            raise
        hung = True
    for reader in readers:
        reader.join(timeout=5)
    out, err = (b"".join(captured.get(name, [])) for name in ("out", "err"))
    if hung:
        raise WineHung(f"timed out after {timeout} s: {argv!r}; stdout {out[-2000:]!r}, "
                       f"stderr {err[-2000:]!r}")
    return Result(out, err, proc.returncode)


def _become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def _reap_orphans():
    """Reaps Wine processes that came here when their parent left (its services)."""
    with contextlib.suppress(ChildProcessError):
        while os.waitpid(-1, os.WNOHANG)[0] != 0:
            pass


class Wine:
    """Calls into one Wine prefix."""

    def __init__(self, path, env):
        self.path = path
        self.env = env
        self.loader = loader()
        if not os.path.exists(self.loader):
            raise AssertionError(f"no Wine loader at {self.loader}")
        self.wineserver = os.path.join(os.path.dirname(os.path.realpath(self.loader)),
                                       "wineserver")
        if not os.path.exists(self.wineserver):
            self.wineserver = shutil.which("wineserver") or self.wineserver

    def call(self, *args, env=None, timeout=CALL_TIMEOUT, **streams):
        return run([self.loader, *args], env or self.env, timeout, **streams)

    def server(self, *flags):
        return run([self.wineserver, *flags], self.env, CALL_TIMEOUT,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def boot(self, init=True):
        """With `init`, makes the prefix and waits until Wine has written it.
        Without, starts Wine's services under a running server: they keep
        whatever standard handles the first program had, so give them none."""
        quiet = subprocess.DEVNULL
        booted = self.call("wineboot", *(["-i"] if init else []), timeout=PREFIX_TIMEOUT,
                           stdout=quiet, stderr=subprocess.PIPE if init else quiet)
        if booted.status != 0:
            raise AssertionError(f"wineboot failed ({booted.status}): {booted.stderr[-2000:]!r}")
        if init:
            self.server("-w")


class Prefix(Wine):
    """A throwaway prefix with one wineserver kept up for its life.

    `helper_exe` is tests/e2e/e2e_helper.exe, through which the prefix is asked
    what only Windows can tell (the roaming folder, the credential store). The
    prefix lives in `root` (a new temporary folder by default), removed on close.
    `windows_version` ("win10", say) is the Windows version that Wine reports to
    programs, for one that refuses Wine's default.
    """

    def __init__(self, helper_exe, name="fr-wine-", root=None, windows_version=None):
        super().__init__(None, None)
        self.root = root or tempfile.mkdtemp(prefix=name)
        self.path = os.path.join(self.root, "prefix")
        self.env = environment(self.path)
        self.helper_exe = helper_exe
        self.reaps = False
        try:
            self.boot()
            # One server for every later call: each is faster, and none has
            # to start one from the terminal of a console test.
            if self.server("-p").status != 0:
                raise AssertionError("wineserver -p failed")
            self.boot(init=False)
            if windows_version:
                self.set_windows_version(windows_version)
            self.default_roaming = self.roaming()
            if self.default_roaming is None:
                raise AssertionError("the new prefix has no roaming AppData folder")
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.root is None:
            return
        with contextlib.suppress(WineHung):
            self.server("-k")
            self.server("-w")
        if self.reaps:
            _reap_orphans()
        if os.environ.get("FR_KEEP_PREFIX") == "1":
            print(f"wine_driver: kept the prefix {self.path} (WINEPREFIX for a look)",
                  file=sys.stderr)
        else:
            shutil.rmtree(self.root, ignore_errors=True)
        self.root = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def set_windows_version(self, version):
        """What winecfg -v does: the version every program started after it sees."""
        result = until_started(lambda: self.call("reg", "add", "HKCU\\Software\\Wine", "/v",
                                                 "Version", "/d", version, "/f"), name="reg")
        if result.status != 0:
            raise AssertionError(f"the Windows version {version} was not set: {result!r}")

    def measure(self, *args, env=None, timeout=CALL_TIMEOUT):
        """Runs one Wine process to its end: its result, wall time and peak RSS.

        Linux counts the memory of the image a process replaces in its peak, so
        a child of Python would report Python's peak. A small shell forks a
        subshell that waits for a go signal and then execs Wine; the shell exits
        at once and the Wine process is reaped here (a child subreaper).
        """
        if not self.reaps:
            _become_subreaper()
            self.reaps = True
        out_path, err_path = (os.path.join(self.root, name) for name in ("out", "err"))
        launcher = subprocess.Popen(
            ["/bin/sh", "-c",
             'exec 3<&0; ( read go <&3 && exec "$@" 3<&- </dev/null ) >"$FR_OUT" 2>"$FR_ERR" &'
             ' echo $!', "sh", self.loader, *args],
            env=dict(env or self.env, FR_OUT=out_path, FR_ERR=err_path),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)
        pid = int(launcher.stdout.readline())
        launcher.stdout.close()
        launcher.wait()
        hung = threading.Event()

        def kill():
            hung.set()
            kill_group(launcher.pid)

        watchdog = threading.Timer(timeout, kill)
        watchdog.start()
        try:
            start = time.perf_counter()
            launcher.stdin.write(b"go\n")
            launcher.stdin.close()
            _, wait_status, usage = os.wait4(pid, 0)
            seconds = time.perf_counter() - start
        finally:
            watchdog.cancel()
        if hung.is_set():
            raise WineHung(f"timed out after {timeout} s: {args!r}")
        with open(out_path, "rb") as out, open(err_path, "rb") as err:
            result = Result(out.read(), err.read(), os.waitstatus_to_exitcode(wait_status))
        # ru_maxrss is in KiB on Linux.
        return Measured(result, seconds, usage.ru_maxrss)

    # --- answers of the helper ------------------------------------------

    def call_helper(self, *args, env=None, timeout=CALL_TIMEOUT):
        """Runs the helper; its output after the line that shows it ran.

        Under load Wine now and then fails to start a process at all (status 1,
        no output). A helper that never ran is started again, a few times at
        most; one that ran is never repeated, whatever it answered.
        """
        failed = []
        for _ in range(START_ATTEMPTS):
            result = self.call(self.helper_exe, *args, env=env, timeout=timeout)
            if result.stdout.startswith(HELPER_STARTED):
                return result._replace(stdout=result.stdout[len(HELPER_STARTED):])
            failed.append(result)
            print(f"wine_driver: e2e_helper {args[0]} did not start: {result!r}", file=sys.stderr)
        raise HelperFailed(f"e2e_helper {' '.join(args)!r} did not start: {failed!r}")

    def ask(self, *args, answers):
        """Runs the helper; returns the match of its stdout against the pattern
        that `answers` gives for its exit status. Any other outcome raises."""
        result = self.call_helper(*args)
        pattern = answers.get(result.status)
        match = pattern and re.fullmatch(pattern, result.stdout)
        if not match:
            raise HelperFailed(f"e2e_helper {' '.join(args)!r} gave no answer: status "
                               f"{result.status}, stdout {result.stdout!r}, stderr "
                               f"{result.stderr!r}")
        return result.status, match

    def roaming(self):
        """The roaming AppData folder as Windows reports it, or None."""
        status, match = self.ask("roaming", answers={0: rb"([^\n]+)\n", 1: rb"none\n"})
        return match.group(1).decode("utf-8") if status == 0 else None

    def message(self, code):
        """The system's text for an error code, as the tool must quote it."""
        return self.ask("message", str(code), answers={0: rb"(?s)(.+)\n"})[1].group(1).decode()

    def cred_write(self, target, kind="generic"):
        """True once the store holds it; False when the store refuses it."""
        status, _ = self.ask("cred-write", target, kind,
                             answers={0: rb"written\n", 1: rb"refused \d+\n"})
        return status == 0

    def cred_exists(self, target, kind="generic"):
        status, _ = self.ask("cred-exists", target, kind,
                             answers={0: rb"present\n", 1: rb"absent\n"})
        return status == 0

    def cred_delete(self, target, kind="generic"):
        self.ask("cred-delete", target, kind, answers={0: rb"deleted\n|absent\n"})

    def cred_list(self):
        """Every stored credential as (type, target), in the store's order."""
        _, match = self.ask("cred-list", answers={0: rb"((?:\w+ [^\n]+\n)*)end\n"})
        return [tuple(line.split(" ", 1)) for line in match.group(1).decode().splitlines()]

    @contextlib.contextmanager
    def held_open(self, windows_path, seconds=120):
        """Another process holds the file open with no sharing, as a running
        app holds its database."""
        with self.holding([self.helper_exe, "hold", windows_path, str(seconds)], HELPER_STARTED,
                          windows_path):
            yield

    @contextlib.contextmanager
    def holding(self, argv, started_line, windows_path):
        """Runs a holder of the file: a program that prints `started_line` when it
        runs, then "ready" once it holds the file, and ends, the file closed, when
        its standard input ends (at the latest when this context ends)."""
        for attempt in range(START_ATTEMPTS):
            proc = subprocess.Popen([self.loader, *argv], env=self.env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    start_new_session=True, bufsize=0)
            # Unbuffered: a line read must not take the next one out of select's sight.
            ready, _, _ = select.select([proc.stdout], [], [], CALL_TIMEOUT)
            started = proc.stdout.readline() if ready else b""
            if started == started_line:
                break
            kill_group(proc.pid)
            status = proc.wait(timeout=30)
            failure = (f"the holder of {windows_path} did not start: {started!r}, status "
                       f"{status}, stderr {proc.stderr.read()!r}")
            proc.stdout.close()
            proc.stderr.close()
            if attempt + 1 == START_ATTEMPTS:
                raise HelperFailed(failure)
            print(f"wine_driver: {failure}", file=sys.stderr)
        try:
            ready, _, _ = select.select([proc.stdout], [], [], CALL_TIMEOUT)
            line = proc.stdout.readline() if ready else b""
            if line != b"ready\n":
                kill_group(proc.pid)
                raise HelperFailed(f"the holder of {windows_path} did not open it: {line!r}, "
                                   f"status {proc.wait(timeout=30)}, stderr "
                                   f"{proc.stderr.read()!r}")
            yield
        finally:
            proc.stdin.close()
            try:
                proc.wait(timeout=CALL_TIMEOUT)
            except subprocess.TimeoutExpired:
                kill_group(proc.pid)
                proc.wait(timeout=30)
                raise WineHung("the holder did not end when told to") from None
            finally:
                proc.stdout.close()
                proc.stderr.close()

    # --- paths and local data -------------------------------------------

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

    def seed(self, names, roaming=None, content=b"seed"):
        app = self.app_dir(roaming)[1]
        os.makedirs(app, exist_ok=True)
        for name in names:
            with open(os.path.join(app, name), "wb") as f:
                f.write(content)

    def seed_targets(self):
        """LOCAL_FILES and CREDENTIAL_TARGETS, in place for a reset."""
        self.seed(LOCAL_FILES)
        for target in CREDENTIAL_TARGETS:
            if not self.cred_write(target):
                raise HelperFailed(f"the store refused {target}")

    def present(self, names=LOCAL_FILES, roaming=None):
        app = self.app_dir(roaming)[1]
        return {n for n in names if os.path.lexists(os.path.join(app, n))}


def run_shared(args):
    """The test emulator: runs a program in the machine's shared prefix, which
    only one process creates while the others wait for it."""
    path = (os.environ.get("WINEPREFIX") or os.environ.get("FR_WINEPREFIX")
            or os.path.join(os.environ.get("TMPDIR") or "/tmp", f"factory_reset-wine-{os.getuid()}"))
    wine = Wine(path, environment(path, inherit=True))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".lock", "wb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isfile(os.path.join(path, "system.reg")):
            wine.boot()
    timeout = int(os.environ.get("FR_WINE_TIMEOUT", "300"))
    return wine.call(*args, timeout=timeout, stdin=None, stdout=None, stderr=None).status


def main(argv):
    if len(argv) < 2 or argv[0] != "exec":
        print("usage: wine_driver.py exec PROGRAM [ARGS...]", file=sys.stderr)
        return 64
    # Stopped from outside (a test timeout), it takes the Wine process with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        return run_shared(argv[1:])
    except AssertionError as e:
        print(f"wine-run: {e}", file=sys.stderr)
        return 124 if isinstance(e, WineHung) else 125


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
