#!/usr/bin/env python3
"""Links a shipped exe and holds its imports to their reviewed list (standard
library only). Set as the exe's linker launcher:
  checked_link.py --list LIST [--sources SOURCE_DIR BINARY_DIR] -- LINK COMMAND ...
The link command writes a map (-Wl,-Map=MAP) and the exe (-o EXE).

A link that fails because an archive member defines again what the project
defines (a throw point of the C++ library that no hook replaces brings the
library's own definitions of the hooked ones) is explained from the map: the
symbol the member was taken for and each input back to the project's object.

After a link, an import that is not on the list for this Debian release is
named with, from the map, the archive member that imports it and each member
back to the project's object; then the exe is removed, so that the next build
links it and checks it again, and the link fails. So is an exe or a list the
check cannot read.

With --sources, the list's `@runtime` lines are held, both ways, to the
DLL!function pairs that the helper's calls load in the sources of the objects
linked into the exe (found from CMake's object paths under BINARY_DIR and the
map's archive members): a pair loaded but not listed fails the link the same
way, and so does a listed pair that nothing linked loads.
"""

import os
import re
import subprocess
import sys

from import_list import (RUNTIME, ListError, allowed, read_lines, this_release, unlisted, unlisted_loads,
                         unloaded)
from link_map import ARCHIVE_MEMBER, archive_members, chain_from, import_chain, short_name
from pe_image import PE, PEError
from runtime_loads import load_sites

# "...ld: <archive>(<member>):(<section>): multiple definition of `S'; <file>:...: first defined here"
MULTIPLE_DEFINITION = re.compile(
    r"(?P<member>[^\s:]+\([^()\s]*\)):[^:]*: multiple definition of [`'](?P<symbol>[^']+)'; "
    r"(?P<first>[^\s:]+):")
THROW_POINT = "std::__throw_"
HOOKS = "src/failure_report/library_hooks_win.cpp"


def link_outputs(command):
    """(exe, map) that the link command writes."""
    exe = link_map = None
    for i, argument in enumerate(command):
        if argument == "-o" and i + 1 < len(command):
            exe = command[i + 1]
        for option in argument.split(","):
            if option.startswith("-Map="):
                link_map = option[len("-Map="):]
    if exe is None or link_map is None:
        raise ValueError("the link command names no -o EXE or -Wl,-Map=MAP")
    return exe, link_map


def read_members(link_map):
    try:
        with open(link_map, encoding="utf-8", errors="replace") as f:
            return archive_members(f.read())
    except OSError:
        return {}


def chain_text(chain):
    """`which was linked for S, referred to by F,` for each input after the first."""
    return [f"  which was linked for {symbol}, referred to by {short_name(file)},"
            for file, symbol in chain[1:]]


def explain_duplicates(exe, linker_output, members):
    """The lines that name, for each archive member that defined again what an
    input already defines, what it was linked for and where that came from."""
    duplicates = {}
    for match in MULTIPLE_DEFINITION.finditer(linker_output):
        symbols = duplicates.setdefault(match.group("member"), {})
        symbols.setdefault(match.group("symbol"), match.group("first"))
    lines = []
    for member, symbols in duplicates.items():
        chain = chain_from(members, member, None)
        if len(chain) < 2:
            lines.append(f"{os.path.basename(exe)}: {short_name(member)} defines "
                         + ", ".join(symbols) + " again; the link map does not say why it was linked")
            continue
        (referrer, wanted), origin = chain[1], short_name(chain[-1][0])
        if wanted.startswith(THROW_POINT):
            lines.append(f"{os.path.basename(exe)}: {wanted} is a throw point of the C++ library that no "
                         f"hook replaces, reached from {origin}:")
        else:
            lines.append(f"{os.path.basename(exe)}: {wanted}, reached from {origin}, is defined in an "
                         "archive member that defines again what the project defines:")
        lines.append(f"  {short_name(member)} was linked for it, referred to by {short_name(referrer)},")
        lines.extend(chain_text(chain[1:]))
        lines[-1] = lines[-1].rstrip(",")
        for symbol, first in symbols.items():
            lines.append(f"  and defines {symbol} again, which {short_name(first)} defines first")
        lines.append(f"  replace {wanted} in {HOOKS}, or stop using it")
    return lines


def explain_imports(exe, list_path, release, refused, members):
    """The lines that name each import not on the list and, for each input
    that imports some, the chain that linked it."""
    groups = {}  # the input that imports them: (its chain, [imports])
    for dll, function in refused:
        chain = import_chain(members, function)
        key = chain[0][0] if chain else None
        groups.setdefault(key, (chain, []))[1].append(f"{dll}!{function}")
    lines = [f"{os.path.basename(exe)}: imports that {list_path} does not list"
             + (f" for {release}" if release else "")]
    for chain, imports in groups.values():
        lines.append("  " + ", ".join(imports))
        if not chain:
            lines.append("    the link map names no input that refers to them")
            continue
        lines.append(f"    imported by {short_name(chain[0][0])},")
        lines.extend("  " + line for line in chain_text(chain))
        lines[-1] = lines[-1].rstrip(",")
    lines.append(f"  A call of the project's own: once reviewed, add its line to the list. From a library: "
                 "the unwinder or a thread start comes with a throw point that no hook replaces, to "
                 f"replace in {HOOKS} or stop using; any other import is listed once understood.")
    return lines


def check_imports(exe, link_map, list_path, release):
    """The lines of the check's failure; none when every import is listed."""
    try:
        with open(list_path, encoding="utf-8") as f:
            entries = read_lines(f.read(), list_path)[0]
        imported = PE.read(exe).imported_functions()
    except (OSError, ListError, PEError, ValueError) as e:
        return [f"{exe}: cannot check its imports: {e}"]
    refused = unlisted(imported, allowed(entries, release))
    if not refused:
        return []
    return explain_imports(exe, list_path, release, refused, read_members(link_map))


def linked_objects(command, members):
    """Paths of the objects linked: the command's own, and each archive member
    the map names, found in the folder where CMake built its archive's objects
    (<folder>/CMakeFiles/<library>.dir/...). Others' archives have no such folder."""
    objects = [argument for argument in command if argument.endswith(".obj")]
    for member in members:
        match = ARCHIVE_MEMBER.match(member)
        archive, name = os.path.split(match.group("archive"))[1], match.group("member")
        if not (archive.startswith("lib") and archive.endswith(".a")):
            continue
        folder = os.path.join(os.path.dirname(match.group("archive")), "CMakeFiles", archive[3:-2] + ".dir")
        objects.extend(os.path.join(root, name) for root, _, files in os.walk(folder) if name in files)
    return objects


def object_source(obj, source_dir, binary_dir):
    """The project's source that CMake compiled `obj` from, as a path from
    `source_dir`: <folder>/CMakeFiles/<target>.dir/<source from the folder,
    `..` written `__`>.obj, the folder the same under both. None for another's."""
    parts = os.path.relpath(os.path.abspath(obj), binary_dir).split(os.sep)
    if parts[0] == ".." or "CMakeFiles" not in parts or not obj.endswith(".obj"):
        return None
    at = parts.index("CMakeFiles")
    if len(parts) < at + 3 or not parts[at + 1].endswith(".dir"):
        return None
    inner = [".." if part == "__" else part for part in parts[at + 2:]]
    source = os.path.normpath(os.path.join(*parts[:at], *inner))[:-len(".obj")]
    if source.startswith("..") or not os.path.isfile(os.path.join(source_dir, source)):
        return None
    return source.replace(os.sep, "/")


def check_loads(exe, list_path, sources):
    """The lines of the check's failure for the `@runtime` lines against the
    helper's calls in `sources` ({path: text}); none when they agree."""
    try:
        with open(list_path, encoding="utf-8") as f:
            loads = read_lines(f.read(), list_path)[1]
    except (OSError, ListError) as e:
        return [f"{exe}: cannot check its run-time loads: {e}"]
    name, sites, lines = os.path.basename(exe), [], []
    for path, text in sorted(sources.items()):
        found, problems = load_sites(path, text)
        sites.extend((path, line, dll, function) for line, dll, function in found)
        lines.extend(f"{path}:{line}: {problem}" for line, problem in problems)
    for path, line, dll, function in unlisted_loads(sites, loads):
        lines.append(f"{path}:{line}: {name} loads {dll}!{function} at run time, which {list_path} does not "
                     f"list: once reviewed, add `{dll}!{function}  {RUNTIME}`")
    for number, dll, function in unloaded(sites, loads):
        lines.append(f"{list_path}:{number}: {dll}!{function}  {RUNTIME}: nothing linked into {name} "
                     "loads it; remove the line")
    return lines


def linked_sources(command, link_map, source_dir, binary_dir):
    """{path from source_dir: text} of the project's sources linked into the exe."""
    sources = {}
    for obj in linked_objects(command, read_members(link_map)):
        source = object_source(obj, source_dir, binary_dir)
        if source is not None and source not in sources:
            with open(os.path.join(source_dir, source), encoding="utf-8", errors="replace") as f:
                sources[source] = f.read()
    return sources


def main(argv):
    split = argv.index("--") if "--" in argv else len(argv)
    options, command = argv[1:split], argv[split + 1:]
    if (not command or options[:1] != ["--list"] or len(options) not in (2, 5)
            or options[2:3] not in ([], ["--sources"])):
        print(f"usage: {argv[0]} --list LIST [--sources SOURCE_DIR BINARY_DIR] -- LINK COMMAND ...",
              file=sys.stderr)
        return 2
    list_path, source_dirs = options[1], options[3:]
    try:
        exe, link_map = link_outputs(command)
    except ValueError as e:
        print(f"checked_link.py: {e}", file=sys.stderr)
        return 2
    linked = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace", check=False)
    sys.stderr.write(linked.stdout)
    if linked.returncode != 0:
        for line in explain_duplicates(exe, linked.stdout, read_members(link_map)):
            print(line, file=sys.stderr)
        return linked.returncode
    failure = check_imports(exe, link_map, list_path, this_release())
    if source_dirs:
        failure += check_loads(exe, list_path, linked_sources(command, link_map, *source_dirs))
    if not failure:
        return 0
    for line in failure:
        print(line, file=sys.stderr)
    try:
        os.remove(exe)
        print(f"removed {exe}", file=sys.stderr)
    except FileNotFoundError:
        pass
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
