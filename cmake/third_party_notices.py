"""Writes THIRD-PARTY-NOTICES.txt for the release archive from the exe's link map.

The exe links parts of the toolchain's runtime libraries statically. Which
ones, is read from the GNU ld map of the very link that made the exe: every
object file or archive member that put bytes into the image. Each is traced to
the Debian package that installed it (dpkg), and the notice carries that
package's copyright file, so it cannot drift from the binary. The build's own
objects (relative paths in the map) are not third-party and are left out. An
input that no package owns, or one of a package this script does not know,
stops it: a new component needs a line in COMPONENTS.

Usage: third_party_notices.py LINK.map... OUTPUT.txt
"""

import os
import re
import subprocess
import sys
import textwrap

# (component, what the exe takes from it, Debian package pattern, file name
# pattern, licence texts the copyright file refers to).
COMPONENTS = (
    ("libstdc++", "the GNU C++ library's exception handling and type information",
     r"g\+\+-mingw-w64-.*", r"lib(std|sup)c\+\+\.a", ("GPL-3",)),
    ("libgcc", "the GCC runtime library's unwinder, stack probe and start-up code",
     r"gcc-mingw-w64-.*", r"libgcc(_eh)?\.a|crt(begin|end)\.o", ("GPL-3",)),
    ("MinGW-w64 runtime", "the MinGW-w64 C runtime's start-up code and import libraries",
     r"mingw-w64-.*-dev", r"(?!lib(win)?pthread\.a$).*", ()),
    ("winpthreads", "the MinGW-w64 POSIX threads library",
     r"mingw-w64-.*-dev", r"lib(win)?pthread\.a", ()),
)
COMMON_LICENSES = "/usr/share/common-licenses"

# An input section placed in the image: [name] address size file.
INPUT_SECTION = re.compile(r"^ (?:\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
INPUT_FILE = re.compile(r"^(?P<path>.+?\.a)\((?P<member>[^()]+)\)$|^(?P<object>.+\.(?:o|obj|res))$")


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
        file = INPUT_FILE.match(match.group(3).strip())
        if not file:
            continue  # linker-made: fill, LONG, dll stuff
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
        raise NoticeError(f"no single Debian package owns {', '.join(sorted(missing))}")
    return owners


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


def notices(inputs):
    """The notice text (LF line ends) for the third-party inputs of a link."""
    found = {}  # component: {(package, version): {path: members}}
    third_party = {path: members for path, members in inputs.items()
                   if os.path.isabs(path)}  # relative: this build's own objects
    owners = owning_packages(list(third_party))
    for path, members in third_party.items():
        package = owners[path]
        parts = found.setdefault(component_of(package, path), {})
        parts.setdefault((package, package_version(package)), {})[os.path.normpath(path)] = members
    texts = []  # licence files in order of first use
    out = ["Third-party software in factory_reset.exe", "",
           "factory_reset.exe is linked statically with parts of the components below.",
           "This list is made from the link map of this very exe; the licence texts",
           "are the copyright files of the Debian packages it was built from.", ""]
    order = [c for c in COMPONENTS if c[0] in found]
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
        for licence in dict.fromkeys(licences):
            if licence not in texts:
                texts.append(licence)
        numbers = [str(texts.index(t) + 1) for t in dict.fromkeys(licences)]
        out.append(f"   Licence: text{'s' if len(numbers) > 1 else ''} "
                   f"{' and '.join(numbers)} below")
        out.append("")
    for number, path in enumerate(texts, 1):
        rule = "=" * 78
        out += [rule, f"Text {number}: {path}", rule, "", read_text(path), ""]
    return "\n".join(out)


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    try:
        inputs = {}  # of every exe's link: the tool's, then the runner's
        for path in argv[1:-1]:
            with open(path, encoding="utf-8", errors="replace") as f:
                for linked, members in linked_inputs(f.read()).items():
                    inputs.setdefault(linked, set()).update(members)
        text = notices(inputs)
    except (NoticeError, OSError) as e:
        sys.exit(f"third_party_notices.py: {e}")
    partial = argv[-1] + ".partial"
    # CRLF like USAGE.txt: the archive is for Windows.
    with open(partial, "w", encoding="utf-8", newline="\r\n") as f:
        f.write(text)
    os.replace(partial, argv[-1])


if __name__ == "__main__":
    main(sys.argv)
