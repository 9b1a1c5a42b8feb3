#!/usr/bin/env python3
"""Measures what the runner (start_factory_reset.exe) adds to a reset under Wine;
started by bench/runner_cost.

Prints one markdown table on standard output (progress goes to standard error):

- in place: `start_factory_reset.exe -n` against `factory_reset.exe -n`, and
  `start_factory_reset.exe --reset` against `factory_reset.exe`, on seeded data;
  each from starting the Wine loader to reaping it;
- hand-off: from the moment the stand-in app's process is reaped to the moment
  the app, started again by the runner, starts (it records the time first thing
  in wmain, FR_STAND_IN_STARTED_AT), against the tool's own seeded reset plus
  the stand-in's start taken the same way (from starting the loader to that
  recorded time).

Each is the median of alternating pairs (with the runner, without, with, ...)
after a warm-up pair that is not kept. Exit status 0 once measured, whatever the
figures (a hand-off that adds more than HAND_OFF_WARN_MS only warns); 2 when the
measurement could not be made, with a line that says why.
"""

import argparse
import contextlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

from footprint import MeasureError, left_behind, seed, timed  # noqa: E402
from wine_driver import (CALL_TIMEOUT, LOCAL_FILES, CREDENTIAL_TARGETS, START_ATTEMPTS,  # noqa: E402
                         Prefix, Result, WineHung, _become_subreaper, _reap_orphans, kill_group,
                         never_ran, until_started)

MIN_PAIRS = 20
HAND_OFF_WARN_MS = 150

# Installed side by side, as an installer puts them; the runner runs the tool
# from its own folder.
INSTALL_DIR = "C:\\Program Files\\Corvantix"
RUNNER = INSTALL_DIR + "\\start_factory_reset.exe"
TOOL = INSTALL_DIR + "\\factory_reset.exe"
APP = INSTALL_DIR + "\\corvantix.exe"
WORK_DIR = "C:\\runner-cost"
REPORT = WORK_DIR + "\\reset report.txt"
RESTARTED_RECORD = WORK_DIR + "\\restarted.txt"
STARTED_AT = WORK_DIR + "\\started-at.txt"
RESTART_ARGS = ["--factory-reset-outcome=completed", f"--factory-reset-report={REPORT}"]

RUNNER_ENDS = {"dry": b"dry run\n", "full": b"reset completed\n"}
# Between the FILETIME epoch (1601) and the Unix one.
FILETIME_UNIX_OFFSET_S = 11644473600
NOT_STARTED_ERROR = b"(os error 1359)"


def progress(text):
    print(f"runner_cost: {text}", file=sys.stderr, flush=True)


class Bench:
    """The prefix, the installed exes and the environment of every run."""

    def __init__(self, wp, built):
        self.wp = wp
        for windows, path in ((RUNNER, built["runner"]), (TOOL, built["tool"]),
                              (APP, built["app"])):
            os.makedirs(os.path.dirname(wp.to_unix(windows)), exist_ok=True)
            shutil.copy(path, wp.to_unix(windows))
        os.makedirs(wp.to_unix(WORK_DIR), exist_ok=True)
        self.env = dict(wp.env, FR_STAND_IN_RESTARTED=RESTARTED_RECORD,
                        FR_STAND_IN_STARTED_AT=STARTED_AT)
        self.record, self.started_at = wp.to_unix(RESTARTED_RECORD), wp.to_unix(STARTED_AT)

    # --- in place ----------------------------------------------------------

    def runner_in_place(self, kind):
        """One run of the runner in place, checked; after a reset the data is
        seeded again, untimed. Runs again when Wine did not start it, or it could
        not start the tool (1359): nothing ran."""
        wp = self.wp
        measured = until_started(
            lambda: wp.measure(wp.to_unix(RUNNER), "-n" if kind == "dry" else "--reset",
                               env=self.env),
            lambda m: never_ran(m.result) or NOT_STARTED_ERROR in m.result.stdout,
            f"runner {kind}")
        result = measured.result
        if result.status != 0 or not result.stdout.endswith(RUNNER_ENDS[kind]):
            raise MeasureError(f"runner in place ({kind}): status {result.status}, stdout "
                               f"{result.stdout!r}, stderr {result.stderr!r}")
        left = set(left_behind(wp))
        if left != (set() if kind == "full" else set(LOCAL_FILES + CREDENTIAL_TARGETS)):
            raise MeasureError(f"the runner's {kind} run left {sorted(left)}")
        if kind == "full":
            seed(wp)
        return measured.seconds

    def tool_alone(self, kind):
        return timed(self.wp, self.wp.to_unix(TOOL), kind).seconds

    # --- hand-off ------------------------------------------------------------

    def launch(self, *args):
        """Starts the Wine loader with `args` and reaps it: its result, and the
        host's wall-clock time just before the start and just after the reap."""
        out_path, err_path = (os.path.join(self.wp.root, n) for n in ("launch.out", "launch.err"))
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            began = time.time()
            proc = subprocess.Popen([self.wp.loader, *args], env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    start_new_session=True)
            watchdog = threading.Timer(CALL_TIMEOUT, kill_group, (proc.pid,))
            watchdog.start()
            try:
                _, wait_status, _ = os.wait4(proc.pid, 0)
                ended = time.time()
            finally:
                watchdog.cancel()
            proc.returncode = os.waitstatus_to_exitcode(wait_status)
        with open(out_path, "rb") as out, open(err_path, "rb") as err:
            return Result(out.read(), err.read(), proc.returncode), began, ended

    def clear_records(self):
        for path in (self.record, self.started_at):
            if os.path.exists(path):
                os.remove(path)

    def start_recorded(self, timeout=CALL_TIMEOUT):
        """When the restarted stand-in started, on the host's clock in seconds;
        None when it did not record it within `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            if os.path.exists(self.started_at):
                with open(self.started_at, "rb") as f:
                    lines = f.read().splitlines()
                if lines:
                    if len(lines) != 1:
                        raise MeasureError(f"the stand-in app was started {len(lines)} times")
                    return int(lines[0]) / 1e7 - FILETIME_UNIX_OFFSET_S
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.02)

    def restarts(self):
        """The restarted app's arguments, once it has written them whole (it writes
        its start first)."""
        deadline = time.monotonic() + CALL_TIMEOUT
        while True:
            with contextlib.suppress(FileNotFoundError):
                with open(self.record, encoding="utf-8") as f:
                    text = f.read()
                if text.endswith("\n") or time.monotonic() >= deadline:
                    return [line.split(" | ") for line in text.splitlines()]
            if time.monotonic() >= deadline:
                return []
            time.sleep(0.02)

    def wait_quiet(self):
        """Until the runner and the restarted app have ended; reaps them (they
        come here when their parent ends)."""
        deadline = time.monotonic() + CALL_TIMEOUT
        while self.running():
            if time.monotonic() > deadline:
                raise WineHung("the runner or the restarted app did not end")
            time.sleep(0.05)
        _reap_orphans()

    def running(self):
        """Linux processes of the runner or of the app in this prefix."""
        names = (b"start_factory_reset.exe", b"corvantix.exe")
        prefix = b"\0WINEPREFIX=" + self.wp.path.encode() + b"\0"
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if not any(n in f.read() for n in names):
                        continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if prefix in b"\0" + f.read():
                        return True
            except OSError:
                continue
        return False

    def report(self):
        try:
            with open(self.wp.to_unix(REPORT), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def hand_off(self):
        """Seconds from the app's exit to its restart, in one checked hand-off of a
        reset on seeded data; the data is seeded again after it, untimed."""
        for attempt in range(START_ATTEMPTS):
            self.clear_records()
            result, _, app_ended = self.launch(self.wp.to_unix(APP), "hand-off", "pid", RUNNER,
                                               REPORT, "0", "--reset")
            unstarted = never_ran(result) or NOT_STARTED_ERROR in result.stdout
            restarted = None if unstarted else self.start_recorded()
            self.wait_quiet()
            report = self.report()
            if unstarted or NOT_STARTED_ERROR in report:
                # The app, the runner's copy, the tool or the restart was not started.
                progress(f"a hand-off did not start (attempt {attempt + 1}): {result!r}, "
                         f"report {report[:400]!r}")
                seed(self.wp)
                continue
            if (not result.stdout.startswith(b"app: ready\n") or restarted is None
                    or not report.startswith(b"outcome: completed\n")):
                raise MeasureError(f"the hand-off failed: the app printed {result.stdout!r} "
                                   f"(status {result.status}); restarted: {restarted is not None}; "
                                   f"report {report!r}")
            restarts = self.restarts()
            if restarts != [RESTART_ARGS]:
                raise MeasureError(f"the app was started again with {restarts}")
            left = left_behind(self.wp)
            if left:
                raise MeasureError(f"the hand-off's reset left {left}")
            seed(self.wp)
            if restarted < app_ended:
                raise MeasureError("the app restarted before it ended: the stand-in's clock "
                                   "is not the host's")
            return restarted - app_ended
        raise MeasureError(f"no hand-off started in {START_ATTEMPTS} attempts")

    def app_start(self):
        """Seconds from starting the stand-in, as the runner restarts it, to its
        recorded start."""
        for _ in range(START_ATTEMPTS):
            self.clear_records()
            result, began, ended = self.launch(self.wp.to_unix(APP), *RESTART_ARGS)
            if never_ran(result):
                progress(f"the stand-in app did not start: {result!r}")
                continue
            restarted = self.start_recorded(timeout=0)
            if result.status != 0 or restarted is None:
                raise MeasureError(f"the stand-in app, started as a restart: {result!r}, "
                                   f"recorded start: {restarted}")
            if not began <= restarted <= ended:
                raise MeasureError("the stand-in's recorded start is outside its run: its "
                                   "clock is not the host's")
            return restarted - began
        raise MeasureError(f"the stand-in app did not start in {START_ATTEMPTS} attempts")


def measure(bench, pairs):
    """Alternating pairs: runner, tool, runner, tool... for each kind; the first
    round warms Wine up and is not kept."""
    samples = {k: ([], []) for k in ("dry", "full", "hand-off")}
    seed(bench.wp)
    progress("warming up Wine")
    for round_ in range(pairs + 1):
        if round_ == 1:
            progress(f"timing {pairs} alternating pairs of each kind")
        elif round_ and round_ % 5 == 0:
            progress(f"{round_} of {pairs} rounds")
        pair = {}
        for kind in ("dry", "full"):
            pair[kind] = (bench.runner_in_place(kind), bench.tool_alone(kind))
        handed_off = bench.hand_off()
        pair["hand-off"] = (handed_off, bench.tool_alone("full") + bench.app_start())
        if round_:
            for kind, (with_runner, without) in pair.items():
                samples[kind][0].append(with_runner)
                samples[kind][1].append(without)
    return samples


# --- report ----------------------------------------------------------------

def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def summary(with_runner, without):
    """Medians, their ratio, the added time, and the spread of the per-pair
    differences."""
    added = sorted(a - b for a, b in zip(with_runner, without))
    quartiles = statistics.quantiles(added, n=4)
    med_with, med_without = statistics.median(with_runner), statistics.median(without)
    return {"with": med_with, "without": med_without, "ratio": med_with / med_without,
            "added": med_with - med_without, "q1": quartiles[0], "q3": quartiles[2],
            "low": added[0], "high": added[-1],
            "spread with": (min(with_runner), max(with_runner)),
            "spread without": (min(without), max(without))}


ROWS = (("dry", "in place, dry run: `start_factory_reset.exe -n` vs `factory_reset.exe -n`"),
        ("full", "in place, reset on seeded data: `start_factory_reset.exe --reset` vs "
                 "`factory_reset.exe`"),
        ("hand-off", "hand-off (`--reset`, seeded): app's exit to its restart vs the tool's "
                     "reset + the app's start"))


def markdown(samples, pairs, wine, load):
    lines = ["| measure | with the runner | without | ratio | added | added, per pair: "
             "quartiles (range) | result |",
             "|---|---:|---:|---:|---:|---|---|"]
    warned = False
    for kind, label in ROWS:
        s = summary(*samples[kind])
        result = "info"
        if kind == "hand-off":
            warned = s["added"] * 1000 > HAND_OFF_WARN_MS
            result = f"{'WARN' if warned else 'PASS'} (warn over {HAND_OFF_WARN_MS} ms)"
        lines.append(f"| {label} | {ms(s['with'])} | {ms(s['without'])} | {s['ratio']:.2f}x | "
                     f"{s['added'] * 1000:+.1f} ms | {s['q1'] * 1000:+.1f} to "
                     f"{s['q3'] * 1000:+.1f} ms ({s['low'] * 1000:+.1f} to "
                     f"{s['high'] * 1000:+.1f} ms) | {result} |")
    lines += ["", f"- Under {wine}, one fresh prefix with a persistent wineserver; median of "
              f"{pairs} alternating pairs (with the runner, then without) after a warm-up pair "
              "that is not kept. The data is seeded again after every reset, untimed. Load "
              f"average at the start: {load[0]:.2f} on {os.cpu_count()} cores.",
              "- In place: from starting the Wine loader to reaping it; the runner without "
              "`--report`. Hand-off: from reaping the stand-in app "
              "(tests/e2e/stand_in_app_c.c, `hand-off pid … 0 --reset`) to the moment its "
              "restart starts (GetSystemTimePreciseAsFileTime, first thing in wmain, on the "
              "host's clock), against the tool's seeded reset plus the stand-in's start "
              "taken the same way."]
    return lines, warned


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--pairs", type=int, default=MIN_PAIRS,
                        help=f"pairs of each kind (default and minimum {MIN_PAIRS})")
    opts = parser.parse_args(argv)
    if opts.pairs < MIN_PAIRS:
        parser.error(f"--pairs must be at least {MIN_PAIRS}")
    began, load = time.monotonic(), os.getloadavg()
    build = os.path.abspath(opts.build_dir)
    built = {"tool": os.path.join(build, "src", "bin", "factory_reset", "factory_reset.exe"),
             "runner": os.path.join(build, "src", "bin", "start_factory_reset",
                                    "start_factory_reset.exe"),
             "app": os.path.join(build, "tests", "e2e", "stand_in_app_c.exe")}
    helper = os.path.join(build, "tests", "e2e", "e2e_helper.exe")
    for path in (*built.values(), helper):
        if not os.path.isfile(path):
            raise MeasureError(f"not built: {path}")

    # A SIGTERM still removes the prefix.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    progress("creating a Wine prefix")
    with Prefix(helper, name="fr-runner-cost-") as wp:
        _become_subreaper()
        wp.reaps = True
        samples = measure(Bench(wp, built), opts.pairs)
        wine = wp.call("--version").stdout.decode().strip()
    lines, warned = markdown(samples, opts.pairs, wine, load)
    print("\n".join(lines))
    if warned:
        progress(f"WARN: the hand-off adds more than {HAND_OFF_WARN_MS} ms under Wine")
    progress(f"done in {time.monotonic() - began:.0f} s")
    return 0


def entry(argv=None):
    """main's status; 2, with the reason, when the measurement was not made."""
    try:
        return main(argv)
    except (MeasureError, AssertionError) as e:
        progress(f"could not measure: {e}")
    except Exception:  # noqa: BLE001 - any other fault is a measurement not made
        progress(f"could not measure:\n{traceback.format_exc()}")
    return 2


if __name__ == "__main__":
    sys.exit(entry())
