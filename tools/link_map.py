"""What a GNU ld link map says about why the linker took each archive member
(standard library only)."""

import os
import re

ARCHIVE_MEMBERS_HEADING = "Archive member included to satisfy reference by file (symbol)"
# "<referencing file> (<symbol>)": the file is a path or "<archive>(<member>)",
# neither of which holds a space in a link of this project.
REFERENCE = re.compile(r"^(?P<file>\S+) \((?P<symbol>.*)\)$")
ARCHIVE_MEMBER = re.compile(r"^(?P<archive>.*)\((?P<member>[^()]*)\)$")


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


def chain_from(members, current, symbol):
    """[(input, symbol it was taken for)] from `current` back to the first
    input that is no archive member."""
    chain = []
    seen = set()
    while current is not None and current not in seen:
        seen.add(current)
        chain.append((current, symbol))
        current, symbol = members.get(current, (None, None))
    return chain


def import_chain(members, function):
    """The chain from the input that refers to the import of `function`."""
    first = next((file for file, symbol in members.values()
                  if symbol in (f"__imp_{function}", function)), None)
    return chain_from(members, first, f"__imp_{function}")

