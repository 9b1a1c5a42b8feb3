#!/usr/bin/env python3
"""Fails the build of an exe built without exceptions that imports the exception
runtime or a thread library anyway (standard library only).

A throw point of the C++ library that no hook replaces links the unwinder back
in, and with it the exception runtime's per-thread state and a thread library.
The exe then imports one of REFUSED_FUNCTIONS. Run after the link:
  refused_imports.py --map EXE.map EXE
Prints nothing and exits 0 when the exe imports none of them. Otherwise it
names each such import and, from the link map, the archive member that pulled
it in and what pulled that member in, back to the first input that is not an
archive member; then it removes EXE, so that the next build links it again
and fails again, and exits 1.
"""

import os
import re
import sys

from pe_image import PE, PEError

# The unwinder's calls (the exception runtime) and the thread starts (a thread
# library under it): the tool runs on one thread and never throws.
REFUSED_FUNCTIONS = {"RaiseException", "RtlUnwind", "RtlUnwindEx", "CreateThread",
                     "_beginthread", "_beginthreadex"}

ARCHIVE_MEMBERS_HEADING = "Archive member included to satisfy reference by file (symbol)"
# "<referencing file> (<symbol>)": the file is a path or "<archive>(<member>)",
# neither of which holds a space in a link of this project.
REFERENCE = re.compile(r"^(?P<file>\S+) \((?P<symbol>.*)\)$")
ARCHIVE_MEMBER = re.compile(r"^(?P<archive>.*)\((?P<member>[^()]*)\)$")


def refused_imports(pe):
    """[(function, DLL)] of the image's imports that are in REFUSED_FUNCTIONS."""
    return sorted((name, dll) for dll, names in pe.imported_functions().items()
                  for name in names if name in REFUSED_FUNCTIONS)


def archive_members(map_text):
    """{archive member: (referencing file, symbol)} from a GNU ld map: what
    made the linker take each archive member, in the map's own spelling."""
    lines = map_text.splitlines()
    try:
        at = lines.index(ARCHIVE_MEMBERS_HEADING) + 1
    except ValueError:
        return {}
    members = {}
    member = None
    for line in lines[at:]:
        if not line.strip():
            continue
        if not line[0].isspace():
            first, _, rest = line.partition(" ")
            if not ARCHIVE_MEMBER.match(first):
                break  # the next part of the map
            member = first
            line = rest  # a short name has its reference on the same line
        reference = REFERENCE.match(line.strip())
        if member is not None and reference:
            members.setdefault(member, (reference.group("file"), reference.group("symbol")))
    return members


def short_name(path):
    """An input as a reader knows it: the archive's or object's file name."""
    archive = ARCHIVE_MEMBER.match(path)
    if archive:
        return f"{os.path.basename(archive.group('archive'))}({archive.group('member')})"
    return os.path.basename(path)


def pulled_in_by(members, function):
    """[(input, symbol it was taken for)] from the input that refers to the
    import of `function` back to the first input that is no archive member."""
    chain = []
    current = next((file for file, symbol in members.values()
                    if symbol in (f"__imp_{function}", function)), None)
    symbol = f"__imp_{function}"
    seen = set()
    while current is not None and current not in seen:
        seen.add(current)
        chain.append((current, symbol))
        current, symbol = members.get(current, (None, None))
    return chain


def report(exe, refused, members):
    """The lines that name each refused import and the chain that linked it."""
    lines = []
    for function, dll in refused:
        lines.append(f"{os.path.basename(exe)} imports {function} from {dll}: a throw point or a "
                     "thread start that no library hook replaces linked the exception runtime "
                     "or a thread library")
        chain = pulled_in_by(members, function)
        if not chain:
            lines.append(f"  the link map names no input that refers to {function}")
            continue
        lines.append(f"  {function} is imported by {short_name(chain[0][0])},")
        for file, symbol in chain[1:]:
            lines.append(f"  which was linked for {symbol}, referred to by {short_name(file)},")
        lines[-1] = lines[-1].rstrip(",")
    return lines


def main(argv):
    if len(argv) != 4 or argv[1] != "--map":
        print(f"usage: {argv[0]} --map MAP EXE", file=sys.stderr)
        return 2
    map_path, exe = argv[2], argv[3]
    try:
        refused = refused_imports(PE.read(exe))
    except (OSError, PEError, ValueError) as e:
        print(f"{exe}: cannot read its imports: {e}", file=sys.stderr)
        return 2
    if not refused:
        return 0
    with open(map_path, encoding="utf-8", errors="replace") as f:
        members = archive_members(f.read())
    for line in report(exe, refused, members):
        print(line, file=sys.stderr)
    os.remove(exe)
    print(f"removed {exe}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
