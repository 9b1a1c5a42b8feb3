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
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

from wine_driver import APP_IDENTIFIER, CREDENTIAL_TARGETS, LOCAL_FILES, Prefix  # noqa: E402

# Sizes in the range of a real installation; the content is never read.
SEED_SIZES = (65536, 32768, 32768, 512)

EXE_SIZE_BUDGET = 160 * 1024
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


# --- runs under Wine --------------------------------------------------------

def seed(wp):
    """The four files and the four credentials, in place for a reset."""
    for name, size in zip(LOCAL_FILES, SEED_SIZES):
        wp.seed([name], content=bytes(size))
    for target in CREDENTIAL_TARGETS:
        if not wp.cred_write(target):
            raise MeasureError(f"the credential store refused {target}")


def left_behind(wp):
    stored = {target for kind, target in wp.cred_list() if kind == "generic"}
    return sorted(wp.present()) + [t for t in CREDENTIAL_TARGETS if t in stored]


def run_tool(wp, exe, kind):
    """One dry (`-n`) or full run on seeded data, checked; a full one is seeded again."""
    measured = wp.measure(exe, *(["-n"] if kind == "dry" else []))
    run = measured.result
    expected = (b"Dry run: no files or credentials removed.\n" if kind == "dry"
                else b"Factory reset completed.\n")
    if run.status != 0 or not run.stderr.endswith(expected) or run.stdout:
        raise MeasureError(f"{kind} run: status {run.status}, stdout {run.stdout!r}, "
                           f"stderr {run.stderr!r}")
    left = left_behind(wp)
    if set(left) != (set() if kind == "full" else set(LOCAL_FILES + CREDENTIAL_TARGETS)):
        raise MeasureError(f"a {kind} run left {left}")
    if kind == "full":
        seed(wp)
    return measured


def run_reference(wp, path):
    measured = wp.measure(path)
    if measured.result.status != 0:
        raise MeasureError(f"{os.path.basename(path)}: status {measured.result.status}")
    return measured


def measure(wp, exe, references, runs):
    """Interleaved runs on seeded data: empty, known-folder, dry, empty,
    known-folder, full, ...; reseeding after each tool run is not timed."""
    samples = {kind: [] for kind in ("empty", "known", "dry", "full")}
    progress("warming up Wine")
    seed(wp)
    for kind in ("dry", "full"):
        for path in references.values():
            run_reference(wp, path)
        run_tool(wp, exe, kind)
    progress(f"timing {runs} dry runs and {runs} full resets, each after an empty and a "
             "known-folder run")
    for _ in range(runs):
        for kind in ("dry", "full"):
            for name, path in references.items():
                samples[name].append(run_reference(wp, path))
            samples[kind].append(run_tool(wp, exe, kind))
    return samples


# --- relay trace -------------------------------------------------------------

RELAY_CALL = re.compile(r"^[0-9a-f]+:Call ([\w.-]+)\.(\w+)\((.*)\) ret=([0-9a-f]+)$")
LOADED = re.compile(r'trace:loaddll:\w+ Loaded L"(.*)" at ([0-9A-Fa-f]+): (\w+)')
KNOWN_FOLDER_RETURN = re.compile(
    r"^[0-9a-f]+:Ret\s+shell32\.SHGetKnownFolderPath\(.*\) retval=([0-9a-f]+)")
CRED_DELETE_ARGS = re.compile(r'^[0-9a-f]+ L"(.*)",([0-9a-f]+),([0-9a-f]+)$')


def unescape(text):
    return text.replace("\\\\", "\\")


def traced(wp, path, *args):
    """The relay and DLL-load trace of one run, and the modules it loaded."""
    run = wp.call(path, *args, env=dict(wp.env, WINEDEBUG="-all,+relay,+loaddll"))
    log = run.stderr.decode("utf-8", "replace").splitlines()
    if run.status != 0:
        raise MeasureError(f"traced {os.path.basename(path)}: status {run.status}")
    modules = {unescape(m.group(1)).lower(): int(m.group(2), 16)
               for m in map(LOADED.search, log) if m}
    return log, modules


def calls_from_exe(wp, exe):
    """The calls a full reset on seeded data makes from its own image."""
    log, modules = traced(wp, exe)
    if "Factory reset completed." not in log or left_behind(wp):
        raise MeasureError(f"traced reset did not complete; left {left_behind(wp)}")
    name = os.path.basename(exe).lower()
    bases = [base for path, base in modules.items() if path.endswith("\\" + name)]
    if len(bases) != 1:
        raise MeasureError(f"the trace does not show where {name} was loaded")
    low, high = bases[0], bases[0] + PE(exe).image_size
    calls = [(m.group(1), m.group(2), unescape(m.group(3))) for m in map(RELAY_CALL.match, log)
             if m and low <= int(m.group(4), 16) < high]
    return calls, len(modules)


def traced_reference(wp, path, known_folder=False):
    """DLLs Wine loads for a reference program; for the known-folder program,
    also proof that its lookup succeeded (a failing one would be no yardstick)."""
    log, modules = traced(wp, path)
    if known_folder:
        results = [int(m.group(1), 16) for m in map(KNOWN_FOLDER_RETURN.match, log) if m]
        if results != [0]:
            raise MeasureError(f"known-folder program: SHGetKnownFolderPath returned "
                               f"{[hex(r) for r in results]}, expected one S_OK")
    return len(modules)


def check_calls(calls):
    """What the reset did through the exe's own calls: deletions in order, and any
    call that opened a target or read a credential."""
    targets = [n.lower() for n in LOCAL_FILES + CREDENTIAL_TARGETS]
    deleted_files, deleted_creds, bad_types, forbidden = [], [], [], {"opens": [], "reads": []}
    for dll, func, args in calls:
        if func == "DeleteFileW":
            names = re.findall(r'L"((?:[^"\\]|\\.)*)"', args)
            deleted_files.append(names[0].rsplit("\\", 1)[-1] if names else args)
        elif func == "CredDeleteW":
            m = CRED_DELETE_ARGS.match(args)
            deleted_creds.append(m.group(1) if m else args)
            if not m or int(m.group(2), 16) != 1:  # CRED_TYPE_GENERIC
                bad_types.append(args)
        if OPEN_CALLS.match(func) and any(t in args.lower() for t in targets):
            forbidden["opens"].append(f"{dll}.{func}({args})")
        if CREDENTIAL_READ_CALLS.match(func):
            forbidden["reads"].append(f"{dll}.{func}({args})")
    return (deleted_files, deleted_creds, deleted_files == list(LOCAL_FILES),
            deleted_creds == list(CREDENTIAL_TARGETS) and not bad_types, forbidden)


# --- report ----------------------------------------------------------------

def ratio(value, reference):
    return f"{value / reference:.2f}x" if reference else "–"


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

    progress("building the reference programs with the exe's compiler and flags")
    empty, compiler, flags = build_reference_program(opts.root, build, "empty_main")
    known, _, _ = build_reference_program(opts.root, build, "known_folder_main",
                                          KNOWN_FOLDER_LIBS)
    paths = {"exe": exe, "empty": empty, "known": known}
    size = {k: os.path.getsize(p) for k, p in paths.items()}
    dlls = {k: PE(p).imported_dlls() for k, p in paths.items()}
    foreign = [d for d in dlls["exe"] if not dll_is_system(d)]

    # A SIGTERM (CI cancelling the job) still removes the prefix.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    progress("creating a Wine prefix")
    with Prefix(helper, name="fr-bench-") as wp:
        samples = measure(wp, exe, {"empty": empty, "known": known}, opts.runs)
        progress("tracing one full reset and the reference programs (WINEDEBUG=+relay)")
        calls, exe_loaded = calls_from_exe(wp, exe)
        loaded = {"exe": exe_loaded, "empty": traced_reference(wp, empty),
                  "known": traced_reference(wp, known, known_folder=True)}
        wine_version = wp.call("--version").stdout.decode().strip()

    files, creds, files_ok, creds_ok, forbidden = check_calls(calls)
    median = {k: statistics.median(m.seconds for m in v) for k, v in samples.items()}
    peak = {k: statistics.median(m.maxrss_kib for m in v) for k, v in samples.items()}

    def compared(values, kind, show):
        """The exe's value, the two references' and the exe's ratios to them."""
        return (show(values[kind]), show(values["empty"]), show(values["known"]),
                ratio(values[kind], values["empty"]), ratio(values[kind], values["known"]))

    na = ("–", "–", "–", "–")
    warn = f"≤ {TIME_BUDGET_RATIO:.2f}x (warn only)"
    # (measure, cells, bar, within it, fails the run, mark in place of PASS/FAIL/WARN)
    rows = [
        ("exe size (bytes, with resources)", compared(size, "exe", str),
         f"≤ {EXE_SIZE_BUDGET} ({EXE_SIZE_BUDGET // 1024} KiB)", size["exe"] <= EXE_SIZE_BUDGET,
         True, None),
        ("imported DLLs", tuple(", ".join(dlls[k]) for k in ("exe", "empty", "known")) + ("–", "–"),
         "Windows system DLLs only" + (f"; not system: {', '.join(foreign)}" if foreign else ""),
         not foreign, True, None),
    ]
    for values, what, show in ((median, "wall time", ms), (peak, "peak RSS", mib)):
        for kind, label in (("dry", "dry run (`-n`)"), ("full", "full reset, seeded")):
            rows.append((f"{what}, {label}, median of {opts.runs}", compared(values, kind, show),
                         warn, values[kind] / values["empty"] <= TIME_BUDGET_RATIO, False, None))
    rows += [
        ("DLLs Wine loads for the run", compared(loaded, "exe", str), "–", True, False, "info"),
        ("DeleteFileW calls in one full reset", (f"{len(files)}: {', '.join(files)}",) + na,
         "exactly 4, the four files in order", files_ok, True, None),
        ("CredDeleteW calls in one full reset",
         (f"{len(creds)}: {', '.join(c.removesuffix('.' + APP_IDENTIFIER) for c in creds)}",) + na,
         "exactly 4 generic, the four targets in order", creds_ok, True, None),
        ("calls that open a target (CreateFile\\*, NtCreateFile, NtOpenFile, fopen, …)",
         (f"{len(forbidden['opens'])}",) + na, "0", not forbidden["opens"], True, None),
        ("calls that read a credential (CredReadW, CredEnumerateW, …)",
         (f"{len(forbidden['reads'])}",) + na, "0", not forbidden["reads"], True, None),
    ]

    print("| measure | factory_reset.exe | empty program | known-folder program | ratio to empty "
          "| ratio to known-folder | bar (on the ratio to empty) | result |")
    print("|---|---:|---:|---:|---:|---:|---|---|")
    for name, cells, bar, ok, hard, mark in rows:
        mark = mark or ("PASS" if ok else ("FAIL" if hard else "WARN"))
        print(f"| {name} | {' | '.join(cells)} | {bar} | {mark} |")
    print()
    for note in (
        f"Measured by `bench/footprint` under {wine_version}: one fresh prefix with a persistent "
        f"wineserver, a warm-up, then {opts.runs} rounds of empty, known-folder, dry run, empty, "
        "known-folder, full reset (so each reference program has "
        f"{2 * opts.runs} runs); the four files and four credentials are seeded again after "
        "every full reset, untimed.",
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
    for problem in forbidden["opens"] + forbidden["reads"]:
        print(f"- forbidden call: `{problem}`")
    progress(f"done in {time.monotonic() - began:.0f} s")
    return 1 if any(hard and not ok for _, _, _, ok, hard, _ in rows) else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (MeasureError, AssertionError) as e:
        progress(f"error: {e}")
        sys.exit(2)
