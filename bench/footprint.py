#!/usr/bin/env python3
"""Measures the footprint of a built factory_reset.exe and the runner that ships
beside it; started by bench/footprint.

Prints one markdown table on standard output (progress goes to standard error):
the runner's size and imports against their bars, and the tool's
size and imports against two reference programs built with the same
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
import sys
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

from pe_image import PE, PEError, is_system_dll  # noqa: E402
from wine_driver import (APP_IDENTIFIER, CREDENTIAL_TARGETS, LOCAL_FILES,  # noqa: E402
                         Prefix, calls_from_image, loaded_modules, never_ran, run, until_started)

# A size for each of LOCAL_FILES, in the range of a real installation; the
# content is never read.
SEED_SIZES = {"corvantix.db": 65536, "corvantix.db-wal": 32768, "corvantix.db-shm": 32768,
              "premium_session_v1.json": 512}

EXE_SIZE_BUDGET = 96 * 1024
# The runner that ships beside the tool: its size after the lock and the checks
# for other copies of the app (the larger of the Debian 12 and 13 builds), with
# about 10% headroom. Raising it takes an issue.
RUNNER_SIZE_BUDGET = 176 * 1024
RUNNER = "start_factory_reset.exe"
TIME_BUDGET_RATIO = 1.15
MIN_RUNS = 20

# Calls that open a file (by name) or read a stored credential.
OPEN_CALLS = re.compile(r"^(?:(?:Nt|Zw)(?:Create|Open)File|CreateFile[AW2]?|CreateFileTransacted[AW]"
                        r"|OpenFile|ReOpenFile|_w?fopen(?:_s)?|_w?open|_w?sopen(?:_s)?)$")
CREDENTIAL_READ_CALLS = re.compile(r"^Cred(?:Read|Enumerate|ReadDomainCredentials|FindBestCredential)[AW]$")


class MeasureError(Exception):
    """The measurement itself could not be made (build, Wine, seeding)."""


def seed_sizes():
    """(name, size) for each of LOCAL_FILES, in its order: SEED_SIZES must size
    exactly those files."""
    missing = [name for name in LOCAL_FILES if name not in SEED_SIZES]
    extra = [name for name in SEED_SIZES if name not in LOCAL_FILES]
    if missing or extra:
        raise MeasureError("SEED_SIZES (bench/footprint.py) does not size the files of LOCAL_FILES "
                           f"(tools/wine_driver.py): without a size {missing}, not a local file "
                           f"{extra}")
    return [(name, SEED_SIZES[name]) for name in LOCAL_FILES]


def progress(text):
    print(f"footprint: {text}", file=sys.stderr, flush=True)


# --- how the three exes were built ------------------------------------------

def build_flags(build_dir, target, source):
    """The compiler of `target` (one source) and the flags that shape its code:
    not defines, warnings, paths or libraries."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = [e for e in json.load(f) if e["file"].replace("\\", "/").endswith(source)]
    if len(entries) != 1:
        raise MeasureError(f"compile_commands.json has no single entry for {source}")
    compile_args = entries[0].get("arguments") or shlex.split(entries[0]["command"])
    ninja = shutil.which("ninja") or shutil.which("ninja-build") or "ninja"
    listed = run([ninja, "-C", build_dir, "-t", "commands", target], os.environ)
    if listed.status != 0 or not listed.stdout.strip():
        raise MeasureError(f"ninja shows no commands for {target}: {listed.stderr!r}")
    # The last command is the link; ninja wraps it in ": && ... && :".
    link = listed.stdout.decode().strip().splitlines()[-1].strip(" :&")
    flags = []
    for a in compile_args[1:] + shlex.split(link)[1:]:
        if (a.startswith(("-O", "-f", "-s", "-Wl,", "-m")) and a not in flags
                and not any(p in a for p in ("prefix-map", "image-version", "out-implib", "-Map="))):
            flags.append(a)
    return os.path.basename(compile_args[0]), tuple(flags)


# --- runs under Wine --------------------------------------------------------

def seed(wp):
    """The local files and the credentials, in place for a reset."""
    for name, size in seed_sizes():
        wp.seed([name], content=bytes(size))
    for target in CREDENTIAL_TARGETS:
        if not wp.cred_write(target):
            raise MeasureError(f"the credential store refused {target}")


def left_behind(wp):
    stored = {target for kind, target in wp.cred_list() if kind == "generic"}
    return sorted(wp.present()) + [t for t in CREDENTIAL_TARGETS if t in stored]


# How a run of the tool on seeded data ends; a reference program only exits 0.
TOOL_ENDS = {"dry": b"Dry run: no files or credentials removed.\n",
             "full": b"Factory reset completed.\n"}


def timed(wp, path, kind):
    """One run, checked: a reference program, or a dry (`-n`) or full reset on
    seeded data; after a full one the data is seeded again, untimed."""
    measured = until_started(lambda: wp.measure(path, *(["-n"] if kind == "dry" else [])),
                             lambda m: never_ran(m.result), f"{kind} run of {path}")
    result, ends = measured.result, TOOL_ENDS.get(kind)
    if result.status != 0 or ends and (result.stdout or not result.stderr.endswith(ends)):
        raise MeasureError(f"{kind} run of {os.path.basename(path)}: status {result.status}, "
                           f"stdout {result.stdout!r}, stderr {result.stderr!r}")
    if ends:
        left = left_behind(wp)
        if set(left) != (set() if kind == "full" else set(LOCAL_FILES + CREDENTIAL_TARGETS)):
            raise MeasureError(f"a {kind} run left {left}")
        if kind == "full":
            seed(wp)
    return measured


def measure(wp, paths, runs):
    """Interleaved runs on seeded data: empty, known-folder, dry, empty,
    known-folder, full, ...; the first round warms Wine up and is not kept."""
    samples = {kind: [] for kind in ("empty", "known", "dry", "full")}
    progress("warming up Wine")
    seed(wp)
    for round_ in range(runs + 1):
        if round_ == 1:
            progress(f"timing {runs} dry runs and {runs} full resets, each after an empty "
                     "and a known-folder run")
        for tool_kind in ("dry", "full"):
            for kind in ("empty", "known", tool_kind):
                measured = timed(wp, paths.get(kind, paths["exe"]), kind)
                if round_:
                    samples[kind].append(measured)
    return samples


# --- relay trace -------------------------------------------------------------

KNOWN_FOLDER_RETURN = re.compile(
    r"^[0-9a-f]+:Ret\s+shell32\.SHGetKnownFolderPath\(.*\) retval=([0-9a-f]+)")
CRED_DELETE_ARGS = re.compile(r'^[0-9a-f]+ L"(.*)",([0-9a-f]+),([0-9a-f]+)$')


def traced(wp, path, *args):
    """The relay and DLL-load trace of one run, and the modules it loaded."""
    result = wp.call(path, *args, env=dict(wp.env, WINEDEBUG="-all,+relay,+loaddll"))
    log = result.stderr.decode("utf-8", "replace").splitlines()
    if result.status != 0:
        raise MeasureError(f"traced {os.path.basename(path)}: status {result.status}")
    return log, loaded_modules(log)


def calls_from_exe(wp, exe):
    """The calls a full reset on seeded data makes from its own image."""
    log, modules = traced(wp, exe)
    if "Factory reset completed." not in log or left_behind(wp):
        raise MeasureError(f"traced reset did not complete; left {left_behind(wp)}")
    calls = calls_from_image(log, exe)
    if calls is None:
        raise MeasureError(f"the trace does not show where {os.path.basename(exe)} was loaded")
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


TABLE_HEADER = ("measure", "factory_reset.exe", "empty program", "known-folder program",
                "ratio to empty", "ratio to known-folder", "bar (on the ratio to empty)", "result")
TABLE_RULE = ("---", "---:", "---:", "---:", "---:", "---:", "---", "---")


def report(runs, m=None):
    """What bench/footprint prints on standard output: the table as lists of cells
    (the header and the rule first), and the notes. Without `m`, the measurements,
    a cell or note that a run fills in is None: the rest is what every run prints,
    which docs_agree holds the copy pasted in bench/README.md against."""
    def of(value):
        return None if m is None else value(m)

    na = ("–", "–", "–", "–")

    def compared(what, kind, show):
        """The exe's value, the two references' and the exe's ratios to them."""
        if m is None:
            return (None,) * 5
        values = m[what]
        return (show(values[kind]), show(values["empty"]), show(values["known"]),
                ratio(values[kind], values["empty"]), ratio(values[kind], values["known"]))

    warn = f"≤ {TIME_BUDGET_RATIO:.2f}x (warn only)"
    # (measure, the five value cells, bar, within it, fails the run, mark in place of
    # PASS/FAIL/WARN)
    rows = [
        ("exe size (bytes, with resources)", compared("size", "exe", str),
         f"≤ {EXE_SIZE_BUDGET} ({EXE_SIZE_BUDGET // 1024} KiB)",
         of(lambda m: m["size"]["exe"] <= EXE_SIZE_BUDGET), True, None),
        ("imported DLLs",
         (None,) * 3 + ("–", "–") if m is None else
         tuple(", ".join(m["dlls"][k]) for k in ("exe", "empty", "known")) + ("–", "–"),
         of(lambda m: "Windows system DLLs only"
            + (f"; not system: {', '.join(m['foreign'])}" if m["foreign"] else "")),
         of(lambda m: not m["foreign"]), True, None),
        (f"{RUNNER} size (bytes, with resources)", (of(lambda m: str(m["runner"]["size"])),) + na,
         f"≤ {RUNNER_SIZE_BUDGET} ({RUNNER_SIZE_BUDGET // 1024} KiB)",
         of(lambda m: m["runner"]["size"] <= RUNNER_SIZE_BUDGET), True, None),
        (f"{RUNNER} imported DLLs", (of(lambda m: ", ".join(m["runner"]["dlls"])),) + na,
         of(lambda m: "Windows system DLLs only"
            + (f"; not system: {', '.join(m['runner']['foreign'])}" if m["runner"]["foreign"]
               else "")),
         of(lambda m: not m["runner"]["foreign"]), True, None),
    ]
    for what, show in (("wall time", lambda s: f"{s * 1000:.1f} ms"),
                       ("peak RSS", lambda kib: f"{kib / 1024:.1f} MiB")):
        for kind, label in (("dry", "dry run (`-n`)"), ("full", "full reset, seeded")):
            rows.append((f"{what}, {label}, median of {runs}", compared(what, kind, show), warn,
                         of(lambda m: m[what][kind] / m[what]["empty"] <= TIME_BUDGET_RATIO),
                         False, None))
    rows += [
        ("DLLs Wine loads for the run", compared("loaded", "exe", str), "–", True, False, "info"),
        ("DeleteFileW calls in one full reset",
         (of(lambda m: f"{len(m['files'])}: {', '.join(m['files'])}"),) + na,
         f"exactly {len(LOCAL_FILES)}, the local files in order", of(lambda m: m["files_ok"]),
         True, None),
        ("CredDeleteW calls in one full reset",
         (of(lambda m: f"{len(m['creds'])}: "
             + ", ".join(c.removesuffix("." + APP_IDENTIFIER) for c in m["creds"])),) + na,
         f"exactly {len(CREDENTIAL_TARGETS)} generic, the targets in order",
         of(lambda m: m["creds_ok"]), True, None),
        ("calls that open a target (CreateFile\\*, NtCreateFile, NtOpenFile, fopen, …)",
         (of(lambda m: f"{len(m['forbidden']['opens'])}"),) + na, "0",
         of(lambda m: not m["forbidden"]["opens"]), True, None),
        ("calls that read a credential (CredReadW, CredEnumerateW, …)",
         (of(lambda m: f"{len(m['forbidden']['reads'])}"),) + na, "0",
         of(lambda m: not m["forbidden"]["reads"]), True, None),
    ]
    table = [list(TABLE_HEADER), list(TABLE_RULE)]
    for name, cells, bar, ok, hard, mark in rows:
        result = mark or (None if m is None else "PASS" if ok else "FAIL" if hard else "WARN")
        table.append([name, *cells, bar, result])
    notes = [
        of(lambda m: f"Measured by `bench/footprint` under {m['wine']}: one fresh prefix with a "
           f"persistent wineserver, a warm-up, then {runs} rounds of empty, known-folder, dry "
           "run, empty, known-folder, full reset (so each reference program has "
           f"{2 * runs} runs); the local files and the credentials are seeded again after "
           "every full reset, untimed."),
        of(lambda m: f"All three exes are built by `{m['compiler']}` with `{' '.join(m['flags'])}`. "
           "The empty program is `int main() { return 0; }` (bench/empty_main.cpp); the "
           "known-folder program (bench/known_folder_main.cpp, also linked with shell32, ole32 "
           "and uuid) makes only the lookup the tool must make on every run, "
           "`SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &p); CoTaskMemFree(p);`, "
           "and its relay trace shows that lookup succeed. The exe's size includes its resources."),
        "Wall time: from releasing the Wine loader to reaping it. Peak RSS: `ru_maxrss` of the "
        "Wine process from `wait4` (the loader execs into the Windows process, so this is the "
        "whole process with Wine's DLLs); the shared wineserver and Wine's per-prefix services "
        "are not counted. Ratios are medians over a reference program's median.",
        of(lambda m: f"The bar ({TIME_BUDGET_RATIO:.2f}x, warn only) is on the ratio to the empty "
           "program. The ratio to the known-folder program is information only: what the tool "
           "costs beyond the lookup it is required to make. Under Wine that lookup alone "
           "(loading shell32 and what it needs) takes "
           f"{ratio(m['wall time']['known'], m['wall time']['empty'])} the empty program's wall "
           f"time and {ratio(m['peak RSS']['known'], m['peak RSS']['empty'])} its peak RSS."),
        "Calls: one full reset on seeded data under `WINEDEBUG=+relay`, counting only calls "
        "whose return address lies in factory_reset.exe's image (Wine's DLLs calling each other "
        "are not the tool's calls).",
    ]
    forbidden = [] if m is None else m["forbidden"]["opens"] + m["forbidden"]["reads"]
    notes += [f"forbidden call: `{problem}`" for problem in forbidden]
    return table, notes


def markdown(table, notes):
    """The report's lines as printed: the table's rows, a blank line, the notes."""
    header, rule, *rows = table
    return ([f"| {' | '.join(header)} |", f"|{'|'.join(rule)}|"]
            + [f"| {' | '.join(row)} |" for row in rows] + [""] + [f"- {note}" for note in notes])


def main(argv=None):
    seed_sizes()  # before anything is built or started
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--runs", type=int, default=MIN_RUNS,
                        help=f"runs of each kind (default and minimum {MIN_RUNS})")
    opts = parser.parse_args(argv)
    if opts.runs < MIN_RUNS:
        parser.error(f"--runs must be at least {MIN_RUNS}")
    began = time.monotonic()

    build = os.path.abspath(opts.build_dir)
    paths = {"exe": os.path.join(build, "src", "bin", "factory_reset", "factory_reset.exe"),
             "empty": os.path.join(build, "bench", "empty_main.exe"),
             "known": os.path.join(build, "bench", "known_folder_main.exe")}
    helper = os.path.join(build, "tests", "e2e", "e2e_helper.exe")
    runner = os.path.join(build, "src", "bin", "start_factory_reset", RUNNER)
    for path in (*paths.values(), helper, runner):
        if not os.path.isfile(path):
            raise MeasureError(f"not built: {path}")
    built = {build_flags(build, target, source) for target, source in (
        ("factory_reset", "src/bin/factory_reset/main.cpp"),
        ("empty_main", "bench/empty_main.cpp"), ("known_folder_main", "bench/known_folder_main.cpp"))}
    if len(built) != 1:
        raise MeasureError(f"the three exes are not built alike: {built}")
    compiler, flags = built.pop()
    size = {k: os.path.getsize(p) for k, p in paths.items()}
    dlls = {k: PE.read(p).imported_dlls() for k, p in paths.items()}
    foreign = [d for d in dlls["exe"] if not is_system_dll(d)]
    runner_dlls = PE.read(runner).imported_dlls()
    runner_measured = {"size": os.path.getsize(runner), "dlls": runner_dlls,
                       "foreign": [d for d in runner_dlls if not is_system_dll(d)]}

    # A SIGTERM (CI cancelling the job) still removes the prefix.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    progress("creating a Wine prefix")
    with Prefix(helper, name="fr-bench-") as wp:
        samples = measure(wp, paths, opts.runs)
        progress("tracing one full reset and the reference programs (WINEDEBUG=+relay)")
        calls, exe_loaded = calls_from_exe(wp, paths["exe"])
        loaded = {"exe": exe_loaded, "empty": traced_reference(wp, paths["empty"]),
                  "known": traced_reference(wp, paths["known"], known_folder=True)}
        wine_version = wp.call("--version").stdout.decode().strip()

    files, creds, files_ok, creds_ok, forbidden = check_calls(calls)
    measured = {"size": size, "dlls": dlls, "foreign": foreign, "loaded": loaded,
                "wall time": {k: statistics.median(m.seconds for m in v) for k, v in samples.items()},
                "peak RSS": {k: statistics.median(m.maxrss_kib for m in v) for k, v in samples.items()},
                "files": files, "creds": creds, "files_ok": files_ok, "creds_ok": creds_ok,
                "forbidden": forbidden, "wine": wine_version, "compiler": compiler, "flags": flags,
                "runner": runner_measured}
    table, notes = report(opts.runs, measured)
    print("\n".join(markdown(table, notes)))
    progress(f"done in {time.monotonic() - began:.0f} s")
    return 1 if any(row[-1] == "FAIL" for row in table[2:]) else 0


def entry(argv=None):
    """main's status; 2 for anything that stopped the measurement, an error of
    this script included: 1 is kept for a budget that does not hold."""
    try:
        return main(argv)
    except (MeasureError, PEError, struct.error, AssertionError) as e:
        progress(f"error: {e}")
    except Exception:  # noqa: BLE001 - any other fault is a measurement that was not made
        progress(f"error:\n{traceback.format_exc()}")
    return 2


if __name__ == "__main__":
    sys.exit(entry())
