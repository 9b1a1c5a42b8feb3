#!/usr/bin/env python3
"""Measures the footprint of a built factory_reset.exe; started by bench/footprint.

Prints one markdown table on standard output (progress goes to standard error):
size and imports of the exe against two reference programs built with the same
compiler and flags (an empty one, and one that only makes the roaming-folder
lookup the tool must make), wall time and peak memory of dry runs and full
resets under Wine against both, and the calls one full reset makes into the
file system and the credential store (from a Wine relay trace).

Exit status: 0 when the size, the imports and the call counts are within their
bars, 1 when one is not, 2 when the measurement itself could not be made.
Timing and memory ratios to the empty program are reported with a marker but
never fail the run: they are too noisy on a shared machine. Ratios to the
known-folder program are information only.
"""

import argparse
import contextlib
import ctypes
import json
import os
import re
import shlex
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

APP_IDENTIFIER = "com.corvantix.desktop"
LOCAL_FILES = ("corvantix.db", "corvantix.db-wal", "corvantix.db-shm", "premium_session_v1.json")
CREDENTIAL_TARGETS = tuple(
    f"{account}.{APP_IDENTIFIER}"
    for account in ("openai_api_key", "claude_api_key", "grok_api_key", "hf_token"))
# Sizes in the range of a real installation; the content is never read.
SEED_SIZES = (65536, 32768, 32768, 512)

EXE_SIZE_BUDGET = 320 * 1024
TIME_BUDGET_RATIO = 1.15
MIN_RUNS = 20

# Windows' own DLLs that a console tool may import; anything else (the
# toolchain's runtimes above all) must be linked in statically.
SYSTEM_DLLS = {
    "kernel32.dll", "kernelbase.dll", "ntdll.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
    "oleaut32.dll", "msvcrt.dll", "ucrtbase.dll", "user32.dll", "gdi32.dll", "shlwapi.dll",
    "comctl32.dll", "bcrypt.dll", "bcryptprimitives.dll", "crypt32.dll", "version.dll",
}
SYSTEM_DLL_PATTERN = re.compile(r"^(api|ext)-ms-win-[a-z0-9-]+\.dll$")

# Calls that open a file (by name) or read a stored credential.
OPEN_CALLS = re.compile(r"^(?:(?:Nt|Zw)(?:Create|Open)File|CreateFile[AW2]?|CreateFileTransacted[AW]"
                        r"|OpenFile|ReOpenFile|_w?fopen(?:_s)?|_w?open|_w?sopen(?:_s)?)$")
CREDENTIAL_READ_CALLS = re.compile(r"^Cred(?:Read|Enumerate|ReadDomainCredentials|FindBestCredential)[AW]$")

CALL_TIMEOUT = 120
PR_SET_CHILD_SUBREAPER = 36
PREFIX_TIMEOUT = 300


class MeasureError(Exception):
    """The measurement itself could not be made (build, Wine, seeding)."""


def progress(text):
    print(f"footprint: {text}", file=sys.stderr, flush=True)


# --- PE file -------------------------------------------------------------

class PE:
    """The parts of a PE32+ image this script needs: image range and imports."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise MeasureError(f"{path}: no MZ header")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise MeasureError(f"{path}: no PE signature")
        nsections, = struct.unpack_from("<H", d, pe + 6)
        opt_size, = struct.unpack_from("<H", d, pe + 20)
        opt = pe + 24
        if struct.unpack_from("<H", d, opt)[0] != 0x20B:
            raise MeasureError(f"{path}: not PE32+")
        self.image_base, = struct.unpack_from("<Q", d, opt + 24)
        self.image_size, = struct.unpack_from("<I", d, opt + 56)
        ndirs, = struct.unpack_from("<I", d, opt + 108)
        self.dirs = [struct.unpack_from("<II", d, opt + 112 + 8 * i) for i in range(ndirs)]
        self.sections = []
        for i in range(nsections):
            s = opt + opt_size + 40 * i
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", d, s + 8)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise MeasureError(f"RVA {rva:#x} lies in no section")

    def cstr(self, rva):
        o = self.offset(rva)
        return self.data[o:self.data.index(b"\0", o)].decode("ascii")

    def imported_dlls(self):
        """Names of the DLLs in the import and delay-import tables, in file order."""
        names = []
        for index, entry_size, name_field in ((1, 20, 12), (13, 32, 4)):
            if index >= len(self.dirs) or self.dirs[index][0] == 0:
                continue
            o = self.offset(self.dirs[index][0])
            while True:
                entry = self.data[o:o + entry_size]
                if len(entry) < entry_size or not any(entry):
                    break
                names.append(self.cstr(struct.unpack_from("<I", entry, name_field)[0]))
                o += entry_size
        return names


def dll_is_system(name):
    lower = name.lower()
    return lower in SYSTEM_DLLS or bool(SYSTEM_DLL_PATTERN.match(lower))


# --- the reference programs, built like the exe ----------------------------

# The known-folder program's imports; the exe's link line names them too, but
# it should not depend on that.
KNOWN_FOLDER_LIBS = ("-lshell32", "-lole32", "-luuid")


def tool_commands(build_dir):
    """The compile command of the exe's main.cpp and the exe's link command."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    main = [e for e in entries
            if e["file"].replace("\\", "/").endswith("src/bin/factory_reset/main.cpp")]
    if len(main) != 1:
        raise MeasureError("compile_commands.json has no single entry for main.cpp")
    compile_args = main[0].get("arguments") or shlex.split(main[0]["command"])

    ninja = shutil.which("ninja") or shutil.which("ninja-build")
    if ninja is None:
        raise MeasureError("ninja not found")
    out = subprocess.run([ninja, "-C", build_dir, "-t", "commands", "factory_reset"],
                         check=True, capture_output=True, text=True).stdout
    link = [line for line in out.splitlines() if re.search(r"\s-o\s+\S*factory_reset\.exe\b", line)]
    if not link:
        raise MeasureError("ninja shows no link command for factory_reset.exe")
    line = link[-1].strip()
    line = re.sub(r"^:\s*&&\s*", "", line)
    line = re.sub(r"\s*&&\s*:$", "", line)
    return compile_args, shlex.split(line)


def build_reference_program(root, build_dir, name, libs=()):
    """Compiles and links bench/<name>.cpp with the exe's own compiler and flags,
    the libraries `libs` added after its object."""
    compile_args, link_args = tool_commands(build_dir)
    out_dir = os.path.join(build_dir, "bench")
    os.makedirs(out_dir, exist_ok=True)
    source = os.path.join(root, "bench", f"{name}.cpp")
    obj = os.path.join(out_dir, f"{name}.cpp.obj")
    exe = os.path.join(out_dir, f"{name}.exe")

    cc = [compile_args[0]]
    args = iter(compile_args[1:])
    for a in args:
        if a in ("-o", "-c"):
            next(args)
        elif a.startswith("-I"):
            if a == "-I":
                next(args)
        else:
            cc.append(a)
    cc += ["-o", obj, "-c", source]

    ld = [link_args[0]]
    args = iter(link_args[1:])
    placed = False
    for a in args:
        if a == "-o":
            next(args)
            ld += ["-o", exe]
        elif a.startswith("-Wl,--out-implib"):
            continue
        elif a.endswith((".obj", ".o", ".res", ".a")) and not a.startswith("-"):
            # The exe's own objects, resources and libraries; the reference
            # program takes its object in their place.
            if not placed:
                ld.append(obj)
                ld += libs
                placed = True
        else:
            ld.append(a)
    if not placed:
        raise MeasureError("cannot find the object files in the link command")

    for cmd in (cc, ld):
        r = subprocess.run(cmd, cwd=build_dir, capture_output=True, text=True)
        if r.returncode != 0:
            raise MeasureError(f"building {name} failed:\n{shlex.join(cmd)}\n{r.stderr}")
    # The flags that shape the code, for the report (not defines or warnings).
    shown = []
    for a in cc[1:-4] + ld[1:]:
        if (a.startswith(("-O", "-f", "-s", "-Wl,", "-m")) and "prefix-map" not in a
                and "image-version" not in a and a != obj and a not in shown):
            shown.append(a)
    return exe, os.path.basename(compile_args[0]), shown


# --- Wine ----------------------------------------------------------------

def become_subreaper():
    """Orphaned descendants come to this process, so it can reap the commands it times."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise MeasureError(f"prctl(PR_SET_CHILD_SUBREAPER): errno {ctypes.get_errno()}")


def reap_orphans():
    """Reaps Wine processes that came here when their parent left (e.g. services)."""
    with contextlib.suppress(ChildProcessError):
        while os.waitpid(-1, os.WNOHANG)[0] != 0:
            pass


class Run:
    def __init__(self, status, seconds, maxrss_kib, stdout, stderr):
        self.status, self.seconds, self.maxrss_kib = status, seconds, maxrss_kib
        self.stdout, self.stderr = stdout, stderr


class Wine:
    """A throwaway prefix with a persistent wineserver, removed on close."""

    def __init__(self, loader):
        self.loader = loader
        self.wineserver = os.path.join(os.path.dirname(os.path.realpath(loader)), "wineserver")
        if not os.path.exists(self.wineserver):
            self.wineserver = shutil.which("wineserver") or self.wineserver
        self.root = tempfile.mkdtemp(prefix="fr-bench-")
        self.prefix = os.path.join(self.root, "prefix")
        self.io = os.path.join(self.root, "io")
        os.mkdir(self.io)
        self.env = dict(os.environ)
        for name in ("FACTORY_RESET_BACKTRACE", "WINEDEBUG", "WINEDLLOVERRIDES", "DISPLAY",
                     "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.env.update(WINEPREFIX=self.prefix, WINEDLLOVERRIDES="mscoree,mshtml=",
                        WINEDEBUG="-all", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.server_started = False

    def start(self):
        progress(f"creating a Wine prefix in {self.root}")
        # From here on, close() stops whatever server this prefix has.
        self.server_started = True
        boot = self.run([self.loader, "wineboot", "-i"], timeout=PREFIX_TIMEOUT)
        if boot.status != 0:
            raise MeasureError(f"wineboot failed ({boot.status}): {boot.stderr[-2000:]!r}")
        self.run([self.wineserver, "-w"])
        # One server for the whole measurement, so no run pays for starting it.
        started = self.run([self.wineserver, "-p"])
        if started.status != 0:
            raise MeasureError(f"wineserver -p failed ({started.status})")

    def close(self):
        if self.server_started:
            with contextlib.suppress(Exception):
                self.run([self.wineserver, "-k"])
                self.run([self.wineserver, "-w"])
            self.server_started = False
            reap_orphans()
        shutil.rmtree(self.root, ignore_errors=True)

    def run(self, argv, env=None, timeout=CALL_TIMEOUT):
        """Runs one process to its end: status, wall time and its peak resident set.

        The process is started from a small shell, not from Python: Linux counts
        the memory of the image a process replaces in its peak, so a direct child
        of this script would report Python's peak rather than Wine's. The shell
        forks a subshell that waits for a go signal and then execs the command;
        the shell exits at once, and the command is reaped here (this script is
        a child subreaper), which gives its own wall time and rusage.
        """
        out_path = os.path.join(self.io, "stdout")
        err_path = os.path.join(self.io, "stderr")
        launcher = subprocess.Popen(
            ["/bin/sh", "-c",
             'exec 3<&0; ( read go <&3 && exec "$@" 3<&- </dev/null ) >"$FR_OUT" 2>"$FR_ERR" &'
             ' echo $!', "sh", *argv],
            env=dict(env or self.env, FR_OUT=out_path, FR_ERR=err_path),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)
        pid = int(launcher.stdout.readline())
        launcher.stdout.close()
        launcher.wait()
        hung = threading.Event()

        def kill():
            hung.set()
            with contextlib.suppress(ProcessLookupError):
                os.killpg(launcher.pid, signal.SIGKILL)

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
            raise MeasureError(f"timed out after {timeout} s: {shlex.join(argv)}")
        with open(out_path, "rb") as f:
            stdout = f.read()
        with open(err_path, "rb") as f:
            stderr = f.read()
        # ru_maxrss is in KiB on Linux.
        return Run(os.waitstatus_to_exitcode(wait_status), seconds, usage.ru_maxrss, stdout,
                   stderr)

    def exe(self, path, *args, env=None):
        return self.run([self.loader, path, *args], env=env)

    def to_unix(self, windows_path):
        drive, _, rest = windows_path.partition(":")
        base = os.path.realpath(os.path.join(self.prefix, "dosdevices", drive.lower() + ":"))
        return os.path.join(base, *filter(None, rest.split("\\")))


class Seeder:
    """Puts the four files and the four credentials in place for a reset."""

    def __init__(self, wine, helper):
        self.wine, self.helper = wine, helper
        roaming = self.call("roaming").stdout.decode("utf-8").rstrip("\n")
        self.app_dir = wine.to_unix(roaming + "\\" + APP_IDENTIFIER)

    def call(self, *args):
        r = self.wine.exe(self.helper, *args)
        if r.status != 0:
            raise MeasureError(f"e2e_helper {' '.join(args)} failed ({r.status}): {r.stderr!r}")
        return r

    def seed(self):
        os.makedirs(self.app_dir, exist_ok=True)
        for name, size in zip(LOCAL_FILES, SEED_SIZES):
            with open(os.path.join(self.app_dir, name), "wb") as f:
                f.write(bytes(size))
        for target in CREDENTIAL_TARGETS:
            self.call("cred-write", target, "generic")

    def files_present(self):
        return [n for n in LOCAL_FILES if os.path.exists(os.path.join(self.app_dir, n))]

    def credentials_present(self):
        listed = self.call("cred-list").stdout.decode("utf-8").splitlines()
        return [t for t in CREDENTIAL_TARGETS if f"generic {t}" in listed]


def check_tool_run(run, kind, seeder):
    expected = (b"Dry run: no files or credentials removed.\n" if kind == "dry"
                else b"Factory reset completed.\n")
    if run.status != 0 or not run.stderr.endswith(expected) or run.stdout:
        raise MeasureError(f"{kind} run: status {run.status}, stdout {run.stdout!r}, "
                           f"stderr {run.stderr!r}")
    left = seeder.files_present()
    if kind == "dry" and len(left) != len(LOCAL_FILES):
        raise MeasureError(f"a dry run removed files; left: {left}")
    if kind == "full" and left:
        raise MeasureError(f"a full reset left files: {left}")


ROUND = (("empty", ()), ("known", ()), ("dry", ("-n",)),
         ("empty", ()), ("known", ()), ("full", ()))


def measure(wine, exe, references, seeder, runs):
    """Interleaved runs on seeded data: empty, known-folder, dry, empty,
    known-folder, full, ... (`references` maps "empty" and "known" to exes)."""
    samples = {kind: [] for kind in ("empty", "known", "dry", "full")}
    progress("warming up Wine")
    seeder.seed()
    for _ in range(2):
        for reference in references.values():
            wine.exe(reference)
        check_tool_run(wine.exe(exe, "-n"), "dry", seeder)
    check_tool_run(wine.exe(exe), "full", seeder)
    seeder.seed()

    progress(f"timing {runs} dry runs and {runs} full resets, each after an empty and a "
             "known-folder run")
    for i in range(runs):
        for kind, args in ROUND:
            r = wine.exe(references.get(kind, exe), *args)
            if kind in references:
                if r.status != 0:
                    raise MeasureError(f"{kind} reference program: status {r.status}")
            else:
                check_tool_run(r, kind, seeder)
            samples[kind].append(r)
        # Reseed outside the timed runs.
        seeder.seed()
    left = seeder.credentials_present()
    if len(left) != len(CREDENTIAL_TARGETS):
        raise MeasureError(f"seeding did not store the credentials: {left}")
    return samples


# --- relay trace ---------------------------------------------------------

RELAY_CALL = re.compile(r"^[0-9a-f]+:Call ([\w.-]+)\.(\w+)\((.*)\) ret=([0-9a-f]+)$")
LOADED = re.compile(r'trace:loaddll:\w+ Loaded L"(.*)" at ([0-9A-Fa-f]+): (\w+)')


def unescape(text):
    return text.replace("\\\\", "\\")


def traced_run(wine, path, *args):
    env = dict(wine.env, WINEDEBUG="-all,+relay,+loaddll")
    return wine.exe(path, *args, env=env)


def loaded_modules(log):
    return {unescape(m.group(1)).lower(): int(m.group(2), 16) for m in map(LOADED.search, log) if m}


def calls_from_exe(wine, exe, seeder):
    """The calls a full reset on seeded data makes from its own image."""
    seeder.seed()
    run = traced_run(wine, exe)
    log = run.stderr.decode("utf-8", "replace").splitlines()
    if run.status != 0 or "Factory reset completed." not in log:
        raise MeasureError(f"traced reset: status {run.status}")
    pe = PE(exe)
    name = os.path.basename(exe).lower()
    bases = [base for path, base in loaded_modules(log).items() if path.endswith("\\" + name)]
    if len(bases) != 1:
        raise MeasureError(f"the trace does not show where {name} was loaded")
    low, high = bases[0], bases[0] + pe.image_size
    calls = []
    for line in log:
        m = RELAY_CALL.match(line)
        if m and low <= int(m.group(4), 16) < high:
            calls.append((m.group(1), m.group(2), unescape(m.group(3))))
    left_files = seeder.files_present()
    left_creds = seeder.credentials_present()
    if left_files or left_creds:
        raise MeasureError(f"traced reset left {left_files + left_creds}")
    return calls, len(loaded_modules(log))


KNOWN_FOLDER_RETURN = re.compile(
    r"^[0-9a-f]+:Ret\s+shell32\.SHGetKnownFolderPath\(.*\) retval=([0-9a-f]+)")


def traced_reference(wine, path, known_folder=False):
    """DLLs Wine loads for a reference program; for the known-folder program,
    also proof that its lookup succeeded (a failing one would be no yardstick)."""
    run = traced_run(wine, path)
    log = run.stderr.decode("utf-8", "replace").splitlines()
    if run.status != 0:
        raise MeasureError(f"traced {os.path.basename(path)}: status {run.status}")
    if known_folder:
        results = [int(m.group(1), 16) for m in map(KNOWN_FOLDER_RETURN.match, log) if m]
        if results != [0]:
            raise MeasureError(f"known-folder program: SHGetKnownFolderPath returned "
                               f"{[hex(r) for r in results]}, expected one S_OK")
    return len(loaded_modules(log))


def string_args(args):
    return re.findall(r'L"((?:[^"\\]|\\.)*)"', args)


CRED_DELETE_ARGS = re.compile(r'^[0-9a-f]+ L"(.*)",([0-9a-f]+),([0-9a-f]+)$')


def check_calls(calls):
    """What the reset did through the exe's own calls: deletions in order, and any
    call that opened a target or read a credential."""
    targets = [n.lower() for n in LOCAL_FILES + CREDENTIAL_TARGETS]
    deleted_files, deleted_creds, bad_types, opens, cred_reads = [], [], [], [], []
    for dll, func, args in calls:
        if func == "DeleteFileW":
            names = string_args(args)
            deleted_files.append(names[0].rsplit("\\", 1)[-1] if names else args)
        elif func == "CredDeleteW":
            m = CRED_DELETE_ARGS.match(args)
            deleted_creds.append(m.group(1) if m else args)
            if not m or int(m.group(2), 16) != 1:  # CRED_TYPE_GENERIC
                bad_types.append(args)
        if OPEN_CALLS.match(func) and any(t in args.lower() for t in targets):
            opens.append(f"{dll}.{func}({args})")
        if CREDENTIAL_READ_CALLS.match(func):
            cred_reads.append(f"{dll}.{func}({args})")
    return {
        "deleted_files": deleted_files,
        "deleted_creds": deleted_creds,
        "files_ok": deleted_files == list(LOCAL_FILES),
        "creds_ok": deleted_creds == list(CREDENTIAL_TARGETS) and not bad_types,
        "opens": opens,
        "cred_reads": cred_reads,
    }


# --- report ----------------------------------------------------------------

def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--runs", type=int, default=MIN_RUNS,
                        help=f"runs of each kind (default and minimum {MIN_RUNS})")
    opts = parser.parse_args()
    if opts.runs < MIN_RUNS:
        parser.error(f"--runs must be at least {MIN_RUNS}")
    began = time.monotonic()

    build = os.path.abspath(opts.build_dir)
    exe = os.path.join(build, "src", "bin", "factory_reset", "factory_reset.exe")
    helper = os.path.join(build, "tests", "e2e", "e2e_helper.exe")
    for path in (exe, helper):
        if not os.path.isfile(path):
            raise MeasureError(f"not built: {path}")
    loader = os.environ.get("FR_WINE") or shutil.which("wine64") or "/usr/lib/wine/wine64"
    if not os.path.exists(loader):
        raise MeasureError(f"no Wine loader at {loader}")

    progress("building the reference programs with the exe's compiler and flags")
    empty, compiler, flags = build_reference_program(opts.root, build, "empty_main")
    known, _, _ = build_reference_program(opts.root, build, "known_folder_main",
                                          KNOWN_FOLDER_LIBS)

    size = {"exe": os.path.getsize(exe), "empty": os.path.getsize(empty),
            "known": os.path.getsize(known)}
    dlls = PE(exe).imported_dlls()
    empty_dlls, known_dlls = PE(empty).imported_dlls(), PE(known).imported_dlls()
    foreign = [d for d in dlls if not dll_is_system(d)]

    become_subreaper()
    wine = Wine(loader)
    # A SIGTERM (CI cancelling the job) still removes the prefix.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    try:
        wine.start()
        seeder = Seeder(wine, helper)
        samples = measure(wine, exe, {"empty": empty, "known": known}, seeder, opts.runs)
        progress("tracing one full reset and the reference programs (WINEDEBUG=+relay)")
        calls, exe_loaded = calls_from_exe(wine, exe, seeder)
        loaded = {"exe": exe_loaded, "empty": traced_reference(wine, empty),
                  "known": traced_reference(wine, known, known_folder=True)}
        wine_version = subprocess.run([loader, "--version"], capture_output=True, text=True,
                                      env=wine.env).stdout.strip()
    finally:
        wine.close()

    checked = check_calls(calls)

    median = {k: statistics.median(r.seconds for r in v) for k, v in samples.items()}
    peak = {k: statistics.median(r.maxrss_kib for r in v) for k, v in samples.items()}

    rows, failed = [], False

    def ratio(value, reference):
        return f"{value / reference:.2f}x" if reference else "–"

    def row(measure_name, value, empty_value, known_value, to_empty, to_known, bar, ok, hard,
            mark=None):
        nonlocal failed
        if hard and not ok:
            failed = True
        mark = mark or ("PASS" if ok else ("FAIL" if hard else "WARN"))
        rows.append(f"| {measure_name} | {value} | {empty_value} | {known_value} | {to_empty} "
                    f"| {to_known} | {bar} | {mark} |")

    row("exe size (bytes, with resources)", f"{size['exe']}", f"{size['empty']}",
        f"{size['known']}", ratio(size["exe"], size["empty"]), ratio(size["exe"], size["known"]),
        f"≤ {EXE_SIZE_BUDGET} ({EXE_SIZE_BUDGET // 1024} KiB)", size["exe"] <= EXE_SIZE_BUDGET,
        True)
    row("imported DLLs", ", ".join(dlls), ", ".join(empty_dlls), ", ".join(known_dlls), "–", "–",
        "Windows system DLLs only" + (f"; not system: {', '.join(foreign)}" if foreign else ""),
        not foreign, True)
    for kind, label in (("dry", "dry run (`-n`)"), ("full", "full reset, seeded")):
        row(f"wall time, {label}, median of {opts.runs}", ms(median[kind]), ms(median["empty"]),
            ms(median["known"]), ratio(median[kind], median["empty"]),
            ratio(median[kind], median["known"]), f"≤ {TIME_BUDGET_RATIO:.2f}x (warn only)",
            median[kind] / median["empty"] <= TIME_BUDGET_RATIO, False)
    for kind, label in (("dry", "dry run"), ("full", "full reset")):
        row(f"peak RSS, {label}, median of {opts.runs}", mib(peak[kind]), mib(peak["empty"]),
            mib(peak["known"]), ratio(peak[kind], peak["empty"]), ratio(peak[kind], peak["known"]),
            f"≤ {TIME_BUDGET_RATIO:.2f}x (warn only)",
            peak[kind] / peak["empty"] <= TIME_BUDGET_RATIO, False)
    row("DLLs Wine loads for the run", f"{loaded['exe']}", f"{loaded['empty']}",
        f"{loaded['known']}", ratio(loaded["exe"], loaded["empty"]),
        ratio(loaded["exe"], loaded["known"]), "–", True, False, "info")
    files, creds = checked["deleted_files"], checked["deleted_creds"]
    row("DeleteFileW calls in one full reset", f"{len(files)}: {', '.join(files)}", "–", "–",
        "–", "–", "exactly 4, the four files in order", checked["files_ok"], True)
    row("CredDeleteW calls in one full reset",
        f"{len(creds)}: {', '.join(c.removesuffix('.' + APP_IDENTIFIER) for c in creds)}", "–",
        "–", "–", "–", "exactly 4 generic, the four targets in order", checked["creds_ok"], True)
    row("calls that open a target (CreateFile\\*, NtCreateFile, NtOpenFile, fopen, …)",
        f"{len(checked['opens'])}", "–", "–", "–", "–", "0", not checked["opens"], True)
    row("calls that read a credential (CredReadW, CredEnumerateW, …)",
        f"{len(checked['cred_reads'])}", "–", "–", "–", "–", "0", not checked["cred_reads"], True)

    print("| measure | factory_reset.exe | empty program | known-folder program | ratio to empty "
          "| ratio to known-folder | bar (on the ratio to empty) | result |")
    print("|---|---:|---:|---:|---:|---:|---|---|")
    print("\n".join(rows))
    print()
    for note in (
        f"Measured by `bench/footprint` under {wine_version}: one fresh prefix with a persistent "
        f"wineserver, a warm-up, then {opts.runs} rounds of empty, known-folder, dry run, empty, "
        "known-folder, full reset (so each reference program has "
        f"{2 * opts.runs} runs); the four files and four credentials are seeded again after "
        "every round, untimed.",
        f"All three exes are built by `{compiler}` with `{' '.join(flags)}`. The empty program "
        "is `int main() { return 0; }` (bench/empty_main.cpp); the known-folder program "
        "(bench/known_folder_main.cpp, also linked with shell32, ole32 and uuid) makes only the "
        "lookup the tool must make on every run, "
        "`SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &p); CoTaskMemFree(p);`, "
        "and its relay trace shows that lookup succeed. The exe's size includes its resources.",
        "Wall time: from releasing the Wine loader to reaping it. Peak RSS: `ru_maxrss` of the "
        "Wine process from `wait4` (the loader execs into the Windows process, so this is the "
        "whole process with Wine's DLLs); the shared wineserver and Wine's per-prefix services "
        "are not counted. Ratios are medians over a reference program's median.",
        f"The bar ({TIME_BUDGET_RATIO:.2f}x, warn only) is on the ratio to the empty program. "
        "The ratio to the known-folder program is information only: what the tool costs beyond "
        "the lookup it is required to make. Under Wine that lookup alone (loading shell32 and "
        "what it needs) takes "
        f"{ratio(median['known'], median['empty'])} the empty program's wall time and "
        f"{ratio(peak['known'], peak['empty'])} its peak RSS.",
        "Calls: one full reset on seeded data under `WINEDEBUG=+relay`, counting only calls "
        "whose return address lies in factory_reset.exe's image (Wine's DLLs calling each other "
        "are not the tool's calls).",
    ):
        print(f"- {note}")
    for problem in checked["opens"] + checked["cred_reads"]:
        print(f"- forbidden call: `{problem}`")
    progress(f"done in {time.monotonic() - began:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except MeasureError as e:
        progress(f"error: {e}")
        sys.exit(2)
