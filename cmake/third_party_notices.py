"""Writes THIRD-PARTY-NOTICES.txt for the release archive from the exes' link maps.

The exes link parts of the toolchain's runtime libraries statically. Which
ones, is read from the GNU ld maps of the very links that made them: every
object file or archive member that put bytes into an image. The project's own
inputs are named with --own (the object files and libraries of the targets
linked into the exes); every other input is traced to the Debian package that
installed it (dpkg), and the notice carries that package's copyright file, so
it cannot drift from the binaries. An input that is neither the project's own
nor owned by a package, or one of a package this script does not know, stops
it: a new component needs a line in COMPONENTS. An own object built from
third-party data (DERIVED) brings that data's licence.

Usage: third_party_notices.py OUTPUT.txt INPUTS.txt
  INPUTS.txt (package/THIRD-PARTY-NOTICES.inputs, which the build writes)
  has a line `folder DIR` for the folder the links ran in (relative paths in a
  map are read from there), `map FILE` for each exe's link map and `own FILE`
  for each of the project's own inputs. scripts/sign makes the notices again
  from it with notice_file().
"""

import functools
import os
import re
import subprocess
import sys
import textwrap

# (component, what the exe takes from it, Debian package pattern, file name
# pattern, licence texts the copyright file refers to).
COMPONENTS = (
    ("libstdc++", "parts of the GNU C++ library (the members named below)",
     r"g\+\+-mingw-w64-.*", r"lib(std|sup)c\+\+\.a", ("GPL-3",)),
    ("libgcc", "parts of the GCC runtime library (the members named below)",
     r"gcc-mingw-w64-.*", r"libgcc(_eh)?\.a|crt(begin|end)\.o", ("GPL-3",)),
    ("MinGW-w64 runtime", "the MinGW-w64 C runtime's start-up code and import libraries",
     r"mingw-w64-.*-dev", r"(?!lib(win)?pthread\.a$).*", ()),
    ("winpthreads", "the MinGW-w64 POSIX threads library",
     r"mingw-w64-.*-dev", r"lib(win)?pthread\.a", ()),
)
COMMON_LICENSES = "/usr/share/common-licenses"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Own objects generated from third-party data: (object file name, the data,
# the generated source whose header names the data's version, a pattern for
# that version, the Debian package of the data, what the exe takes from it).
DERIVED = (
    ("unicode_tables.cpp.obj", "Unicode Character Database", "src/unicode/unicode_tables.cpp",
     r"Unicode Character\n// Database (\d+(?:\.\d+)+)", "unicode-data",
     "tables of code point ranges generated from UnicodeData.txt and "
     "DerivedCoreProperties.txt by src/unicode/gen_unicode_tables.py (the data "
     "is rearranged, not copied as is)"),
)

# An input section placed in the image: [name] address size file.
INPUT_SECTION = re.compile(r"^ (?:\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
INPUT_FILE = re.compile(r"^(?P<path>.+?)\((?P<member>[^()]+)\)$|^(?P<object>.+)$")
# What the linker itself puts there: data statements, fill, stubs.
LINKER_MADE = re.compile(r"^(?:LONG|QUAD|SQUAD|SHORT|BYTE|FILL)\b|^\*|^linker stubs$|^dll stuff$")


class NoticeError(Exception):
    pass


def linked_inputs(map_text):
    """{file or archive path: set of member names} of every input that put bytes
    into the image (a plain object file has no members)."""
    start = map_text.find("\nLinker script and memory map\n")
    if start < 0:
        raise NoticeError("not a GNU ld map: no memory map")
    inputs = {}
    # A long section name stands on a line of its own, the rest on the next.
    for line in map_text[start:].splitlines():
        match = INPUT_SECTION.match(line)
        if not match or int(match.group(1), 16) == 0 or int(match.group(2), 16) == 0:
            continue
        name = match.group(3).strip()
        if LINKER_MADE.match(name):
            continue
        file = INPUT_FILE.match(name)
        if file.group("path"):
            inputs.setdefault(file.group("path"), set()).add(file.group("member"))
        else:
            inputs.setdefault(file.group("object"), set())
    return inputs


def owning_packages(paths):
    """{path: the Debian package that installed it}, also through a symlinked folder."""
    owners = {}
    for resolve in (os.path.normpath, os.path.realpath):
        asked = {resolve(p): p for p in paths if p not in owners}
        if not asked:
            break
        found = subprocess.run(["dpkg-query", "-S", *asked], capture_output=True, text=True)
        for line in found.stdout.splitlines():
            packages, _, path = line.partition(": ")
            if path in asked and "," not in packages and not packages.startswith("diversion"):
                owners[asked[path]] = packages.strip()
    missing = [p for p in paths if p not in owners]
    if missing:
        raise NoticeError(f"no single Debian package owns {', '.join(sorted(missing))}, and "
                          "it is none of the project's own inputs (--own)")
    return owners


@functools.cache
def package_version(package):
    found = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                           capture_output=True, text=True)
    if found.returncode != 0 or not found.stdout:
        raise NoticeError(f"dpkg-query knows no version of {package}")
    return found.stdout


def component_of(package, path):
    name = os.path.basename(path)
    for component, _, package_pattern, file_pattern, _ in COMPONENTS:
        if re.fullmatch(package_pattern, package) and re.fullmatch(file_pattern, name):
            return component
    raise NoticeError(f"{path} (from {package}) belongs to no known component")


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip("\n")
    except OSError as e:
        raise NoticeError(f"cannot read {path}: {e.strerror}") from None


def split_own(inputs, own):
    """(third-party inputs by absolute path, the object names of the own ones).
    Relative paths are the link's, read from the current folder."""
    own = {os.path.realpath(p) for p in own}
    third_party, own_objects = {}, set()
    for path, members in inputs.items():
        if os.path.realpath(path) in own:
            own_objects |= members or {os.path.basename(path)}
        else:
            third_party.setdefault(os.path.abspath(path), set()).update(members)
    return third_party, own_objects


def derived_data(own_objects):
    """[(data, version, package, what, source)] for the own objects made from it."""
    found = []
    for obj, data, source, pattern, package, what in DERIVED:
        if obj not in own_objects:
            continue
        match = re.search(pattern, read_text(os.path.join(ROOT, source)))
        if not match:
            raise NoticeError(f"{source} names no version of the {data}")
        found.append((data, match.group(1), package, what, source))
    return found


def notices(inputs, own=(), exes=("factory_reset.exe",)):
    """The notice text (LF line ends) for the inputs of the exes' links; `own`
    names the project's own object files and libraries."""
    found = {}  # component: {(package, version): {path: members}}
    third_party, own_objects = split_own(inputs, own)
    owners = owning_packages(list(third_party))
    for path, members in third_party.items():
        package = owners[path]
        parts = found.setdefault(component_of(package, path), {})
        parts.setdefault((package, package_version(package)), {})[os.path.normpath(path)] = members
    texts = []  # licence files in order of first use
    names = " and ".join(exes)
    out = [f"Third-party software in {names}", "",
           f"{names} {'is' if len(exes) == 1 else 'are'} linked statically with parts of the "
           "components below.",
           "This list is made from the link maps of these very exes; the licence texts",
           "are the copyright files of the Debian packages they were built from.", ""]

    def licence_line(licences):
        for licence in dict.fromkeys(licences):
            if licence not in texts:
                texts.append(licence)
        numbers = [str(texts.index(t) + 1) for t in dict.fromkeys(licences)]
        return (f"   Licence: text{'s' if len(numbers) > 1 else ''} "
                f"{' and '.join(numbers)} below")

    order = [c for c in COMPONENTS if c[0] in found]
    number = 0
    for number, (component, what, _, _, refers_to) in enumerate(order, 1):
        out.append(f"{number}. {component}: {what}")
        licences = []
        for (package, version), files in sorted(found[component].items()):
            copyright_file = os.path.realpath(f"/usr/share/doc/{package}/copyright")
            out.append(f"   Debian package {package} {version}")
            for path, members in sorted(files.items()):
                out += textwrap.wrap(
                    f"{os.path.basename(path)}" + (f": {', '.join(sorted(members))}" if members else ""),
                    width=78, initial_indent="     ", subsequent_indent="       ",
                    break_on_hyphens=False, break_long_words=False)
            licences.append(copyright_file)
        licences += [os.path.join(COMMON_LICENSES, name) for name in refers_to]
        out.append(licence_line(licences))
        out.append("")
    for number, (data, version, package, what, source) in enumerate(derived_data(own_objects),
                                                                     number + 1):
        out += textwrap.wrap(f"{number}. {data} {version}: {what}", width=78,
                             subsequent_indent="   ")
        out.append(f"   {source}, from the data of Debian package {package}")
        out.append(licence_line([f"/usr/share/doc/{package}/copyright"]))
        out.append("")
    for number, path in enumerate(texts, 1):
        rule = "=" * 78
        out += [rule, f"Text {number}: {path}", rule, "", read_text(path), ""]
    return "\n".join(out)


def read_inputs(path):
    """(the links' folder, the maps, the own inputs) that INPUTS.txt names."""
    found = {"folder": [], "map": [], "own": []}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f.read().splitlines(), 1):
            kind, _, value = line.partition(" ")
            if kind not in found or not value:
                raise NoticeError(f"{path}:{number}: not `folder DIR`, `map FILE` or `own FILE`")
            found[kind].append(value)
    if len(found["folder"]) != 1 or not found["map"] or not found["own"]:
        raise NoticeError(f"{path} names not one folder, or no map or own input")
    return found["folder"][0], found["map"], found["own"]


def notice_file(folder, maps, own):
    """THIRD-PARTY-NOTICES.txt as the archive holds it: CRLF like USAGE.txt,
    since the archive is for Windows."""
    inputs = {}
    for link_map in maps:
        with open(os.path.join(folder, link_map), encoding="utf-8", errors="replace") as f:
            for path, members in linked_inputs(f.read()).items():
                inputs.setdefault(os.path.join(folder, path), set()).update(members)
    exes = [os.path.splitext(os.path.basename(m))[0] + ".exe" for m in maps]
    text = notices(inputs, [os.path.join(folder, path) for path in own], exes)
    return text.replace("\n", "\r\n").encode("utf-8")


def main(argv):
    if len(argv) != 3 or argv[1].startswith("-"):
        sys.exit(__doc__)
    output, inputs = argv[1:]
    try:
        data = notice_file(*read_inputs(inputs))
    except (NoticeError, OSError) as e:
        sys.exit(f"third_party_notices.py: {e}")
    partial = output + ".partial"
    with open(partial, "wb") as f:
        f.write(data)
    os.replace(partial, output)


if __name__ == "__main__":
    main(sys.argv)
