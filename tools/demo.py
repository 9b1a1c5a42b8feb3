#!/usr/bin/env python3
"""Shows factory_reset.exe at work under Wine; started by scripts/demo.

Usage: demo.py EXE E2E_HELPER [--app-running] [TOOL ARGUMENTS...]

Seeds a throwaway Wine prefix with sample app data and the app's credentials
(plus a file and a credential that must survive), runs the tool with the
arguments given, shows what was there before and what is left, and removes the
prefix. With --app-running, corvantix.db is held open without sharing while
the tool runs, as the running app holds it: the tool reports the failure and
exits with status 101. Exits with the tool's status.
"""

import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from wine_driver import (CREDENTIAL_TARGETS, DATABASE, LOCAL_FILES,  # noqa: E402
                         OTHER_APP_CREDENTIAL, Prefix)

SURVIVING_FILE = "settings.json"
SURVIVING_CREDENTIAL = OTHER_APP_CREDENTIAL


def show(wp):
    windows, unix = wp.app_dir()
    print(f"--- {windows}")
    for name in sorted(os.listdir(unix)) if os.path.isdir(unix) else ():
        print(f"    {name}")
    print("--- Credential Manager")
    for kind, target in sorted(wp.cred_list()):
        print(f"    {kind} {target}")


def demo(exe, helper, args):
    app_running = "--app-running" in args
    tool_args = [a for a in args if a != "--app-running"]
    root = tempfile.mkdtemp(prefix="factory_reset-demo.")
    print(f"=== creating a throwaway Wine prefix in {root} ===", flush=True)
    with Prefix(helper, root=root) as wp:
        wp.seed(LOCAL_FILES + (SURVIVING_FILE,), content=b"sample data\n")
        for target in CREDENTIAL_TARGETS + (SURVIVING_CREDENTIAL,):
            if not wp.cred_write(target):
                raise AssertionError(f"the credential store refused {target}")
        print("=== before ===")
        show(wp)
        held = f" ({DATABASE} held open, as by the running app)" if app_running else ""
        print(f"=== factory_reset.exe{''.join(' ' + a for a in tool_args)}{held} ===", flush=True)
        if app_running:
            with wp.held_open(wp.app_dir()[0] + "\\" + DATABASE):
                status = wp.call(exe, *tool_args, stdout=None, stderr=None).status
        else:
            status = wp.call(exe, *tool_args, stdout=None, stderr=None).status
        print(f"(exit status {status})")
        print("=== after ===")
        show(wp)
        sys.stdout.flush()
    return status


def main(argv):
    if len(argv) < 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 64
    # Stopped from outside, it still removes the prefix.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        return demo(argv[0], argv[1], argv[2:])
    except AssertionError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
