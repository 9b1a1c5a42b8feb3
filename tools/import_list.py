"""The reviewed lists of what each shipped exe imports (standard library only).

A list (imports/<exe>.txt) holds one import a line, as `DLL!function`, in the
DLL's spelling in the import table. A line that holds for one Debian release
only names it after the import: `msvcrt.dll!_acmdln  bookworm`. `#` starts
a comment line; blank lines are skipped. A function imported by ordinal is
written `DLL!#ordinal`.
"""

import re

# The DLLs the shipped exes may link: KnownDLLs, which Windows loads from
# System32 whatever lies beside the exe. Any other is loaded at run time.
LINKABLE_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}

LIST_LINE = re.compile(r"^(?P<dll>[^\s!]+)!(?P<function>\S+)(?P<releases>(?:\s+[a-z]+)*)\s*$")


class ListError(Exception):
    pass


def this_release(os_release="/etc/os-release"):
    """The Debian release the build runs on, by its code name ("bookworm")."""
    try:
        with open(os_release, encoding="utf-8") as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key == "VERSION_CODENAME":
                    return value.strip("\"'")
    except OSError:
        pass
    return ""


def read_list(text, path="imports list"):
    """[(line number, DLL, function, releases)] of a list; releases is empty
    for a line that holds on every release."""
    entries = []
    seen = {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        match = LIST_LINE.match(line)
        if not match:
            raise ListError(f"{path}:{number}: not DLL!function [release ...]: {line.strip()}")
        dll, function = match.group("dll"), match.group("function")
        if dll.lower() not in LINKABLE_DLLS:
            raise ListError(f"{path}:{number}: {dll} is not one of " + ", ".join(sorted(LINKABLE_DLLS)) +
                            ": load a function from any other DLL from System32 at run time")
        key = (dll.lower(), function)
        if key in seen:
            raise ListError(f"{path}:{number}: {dll}!{function} is listed on line {seen[key]} already")
        seen[key] = number
        entries.append((number, dll, function, frozenset(match.group("releases").split())))
    return entries


def allowed(entries, release):
    """{(dll in lower case, function)} that the list allows on `release`."""
    return {(dll.lower(), function) for _, dll, function, releases in entries
            if not releases or release in releases}


def unlisted(imported, allowed_imports):
    """[(DLL, function)] of `imported` ({DLL: [function]}) not on the list."""
    return sorted((dll, function) for dll, functions in imported.items() for function in functions
                  if (dll.lower(), function) not in allowed_imports)


def unimported(imported, entries, release):
    """[(line number, DLL, function)] on the list for `release` that the exe
    does not import: lines to remove, or to mark with the other release."""
    have = {(dll.lower(), function) for dll, functions in imported.items() for function in functions}
    return [(number, dll, function) for number, dll, function, releases in entries
            if (not releases or release in releases) and (dll.lower(), function) not in have]
