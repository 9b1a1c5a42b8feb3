"""The reviewed lists of what each shipped exe imports (standard library only).

A list (imports/<exe>.txt) holds one import a line, as `DLL!function`, in the
DLL's spelling in the import table. A line that holds for one Debian release
only names it after the import: `msvcrt.dll!_acmdln  bookworm`. `#` starts
a comment line; blank lines are skipped. A function imported by ordinal is
written `DLL!#ordinal`.

A function the exe's own code loads at run time, through the helper in
src/win32/module_function.h, is a line of its own: `DLL!function  @runtime`,
the DLL spelt as the call names it (`rstrtmgr.dll!RmStartSession  @runtime`).
Such a line holds on every release, since the sources are the same; the link
holds these lines to the helper's calls in the sources linked into the exe
(tools/runtime_loads.py), both ways.
"""

import re

# The DLLs the shipped exes may link: KnownDLLs, which Windows loads from
# System32 whatever lies beside the exe. Any other is loaded at run time.
LINKABLE_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}

RUNTIME = "@runtime"
LIST_LINE = re.compile(r"^(?P<dll>[^\s!]+)!(?P<function>\S+)"
                       r"(?:(?P<releases>(?:\s+[a-z]+)*)|\s+(?P<runtime>" + RUNTIME + r"))\s*$")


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


def read_lines(text, path="imports list"):
    """(imports, loads) of a list: [(line number, DLL, function, releases)] of
    its imports, releases empty for a line that holds on every release, and
    [(line number, DLL, function)] of its run-time loads."""
    imports, loads = [], []
    seen = {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        match = LIST_LINE.match(line)
        if not match:
            raise ListError(f"{path}:{number}: not DLL!function [release ...] or DLL!function {RUNTIME}: "
                            + line.strip())
        dll, function, runtime = match.group("dll"), match.group("function"), match.group("runtime")
        if runtime and not dll.lower().endswith(".dll"):
            raise ListError(f"{path}:{number}: {dll} is not a DLL's file name, as the helper's call names it")
        if not runtime and dll.lower() not in LINKABLE_DLLS:
            raise ListError(f"{path}:{number}: {dll} is not one of " + ", ".join(sorted(LINKABLE_DLLS)) +
                            ": load a function from any other DLL from System32 at run time")
        key = (dll.lower(), function, bool(runtime))
        if key in seen:
            raise ListError(f"{path}:{number}: {dll}!{function} is listed on line {seen[key]} already")
        seen[key] = number
        if runtime:
            loads.append((number, dll, function))
        else:
            imports.append((number, dll, function, frozenset(match.group("releases").split())))
    return imports, loads


def read_list(text, path="imports list"):
    """[(line number, DLL, function, releases)] of a list's imports; releases is
    empty for a line that holds on every release."""
    return read_lines(text, path)[0]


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


def unlisted_loads(sites, loads):
    """[(file, line, DLL, function)] of the helper's call sites (the same) whose
    pair no `@runtime` line of the list (read_lines) holds."""
    listed = {(dll.lower(), function) for _, dll, function in loads}
    return [site for site in sites if (site[2].lower(), site[3]) not in listed]


def unloaded(sites, loads):
    """[(line number, DLL, function)] of `@runtime` lines that no call site loads."""
    loaded = {(dll.lower(), function) for _, _, dll, function in sites}
    return [entry for entry in loads if (entry[1].lower(), entry[2]) not in loaded]
