"""Writes the release archive: the exes, the other files and SHA256SUMS over all of them.

The bytes depend only on the inputs: entries in sorted order, one fixed date
(SOURCE_DATE_EPOCH when set), fixed permissions, no extra fields. CPack's ZIP
writer takes the folder's listing order and stores the builder's uid and gid.

Usage: release_zip.py OUTPUT.zip FILE...   (every .exe is executable)
       release_zip.py --from ARCHIVE.zip OUTPUT.zip EXE...
       release_zip.py --usage VERSION OUTPUT.txt
  The first form takes the files named in ENTRIES, no more and no fewer. The
  second writes ARCHIVE.zip's files and date with each EXE in place of the
  entry of its name (the signed release from the unsigned one). The third
  writes USAGE.txt from resources/USAGE.txt.in.

scripts/sign makes the archive again with release() and usage_text(), and
compares the bytes.
"""

import hashlib
import io
import os
import re
import stat
import sys
import time
import zipfile

DOS_EPOCH = (1980, 1, 1, 0, 0, 0)  # the earliest date a zip entry can hold
SUMS = "SHA256SUMS"
# Every entry of the release archive but SUMS, the one list of them: the
# package target gives these files, and scripts/sign signs no archive with others.
ENTRIES = ("THIRD-PARTY-NOTICES.txt", "USAGE.txt", "factory_reset.exe",
           "start_factory_reset.exe")
USAGE_TEMPLATE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                              "resources", "USAGE.txt.in")
PLACEHOLDER = re.compile(rb"@([A-Za-z_][A-Za-z0-9_]*)@")


def entries_differ(names):
    """How `names` differ from ENTRIES and SUMS, as words to follow the
    archive's name, or None when they do not."""
    names = list(names)
    twice = sorted({n for n in names if names.count(n) > 1})
    unexpected = sorted(set(names) - {*ENTRIES, SUMS})
    missing = [n for n in (*ENTRIES, SUMS) if n not in names]
    found = []
    if unexpected:
        found.append(f"holds {', '.join(unexpected)}, which the package target never writes")
    if missing:
        found.append(f"lacks {', '.join(missing)}")
    if twice:
        found.append(f"holds {', '.join(twice)} twice")
    return ", and ".join(found) or None


def fixed_date():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        return DOS_EPOCH
    date = time.gmtime(int(epoch))[:6]
    return max(date, DOS_EPOCH)


def entry(name, mode, date):
    info = zipfile.ZipInfo(name, date_time=date)
    info.create_system = 3  # Unix, so the mode below is read as such everywhere
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def archive_bytes(contents, executables, date):
    """The archive of `contents` (name: bytes) and SHA256SUMS over them;
    `executables` names the entries that get the executable mode."""
    contents = dict(contents)
    sums = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n"
                   for name, data in sorted(contents.items()))
    contents[SUMS] = sums.encode("ascii")
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name in sorted(contents):
            mode = 0o755 if name in executables else 0o644
            archive.writestr(entry(name, mode, date), contents[name], compresslevel=9)
    return out.getvalue()


def release(files, date):
    """The release archive of `files` (name: bytes, the names in ENTRIES)."""
    return archive_bytes(files, {name for name in files if name.endswith(".exe")}, date)


def write_file(output, data):
    partial = output + ".partial"
    with open(partial, "wb") as f:
        f.write(data)
    os.replace(partial, output)


def write(output, contents, executables, date):
    write_file(output, archive_bytes(contents, executables, date))


def usage_text(version, template=USAGE_TEMPLATE):
    """USAGE.txt as the archive holds it: the template with its version and
    CRLF line ends, for Notepad. A placeholder other than the version stops
    it rather than shipping as is."""
    with open(template, "rb") as f:
        text = f.read()
    unknown = sorted({m.group(0).decode("ascii") for m in PLACEHOLDER.finditer(text)}
                     - {"@PROJECT_VERSION@"})
    if unknown:
        raise ValueError(f"{template} holds {', '.join(unknown)}, which only the version "
                         "(@PROJECT_VERSION@) may be")
    text = text.replace(b"@PROJECT_VERSION@", version.encode("ascii"))
    return text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def mode_words(mode):
    kind = {stat.S_IFLNK: " (a symbolic link)", stat.S_IFDIR: " (a folder)"}.get(
        stat.S_IFMT(mode), "")
    bits = [word for bit, word in ((stat.S_ISUID, "setuid"), (stat.S_ISGID, "setgid"),
                                   (stat.S_ISVTX, "sticky")) if mode & bit]
    return f"{mode:o}{kind}" + (f" ({', '.join(bits)})" if bits else "")


def dated(date_time):
    return "%04d-%02d-%02d %02d:%02d:%02d" % date_time


def first_difference(expected, actual):
    """How the archive `actual` (bytes) differs from `expected`, in words, or
    None when their bytes are the same. The entry named is the first that
    differs, SHA256SUMS last, since it follows from the others."""
    if expected == actual:
        return None
    with zipfile.ZipFile(io.BytesIO(expected)) as e, zipfile.ZipFile(io.BytesIO(actual)) as a:
        want, have = e.infolist(), a.infolist()
        names, have_names = [i.filename for i in want], [i.filename for i in have]
        if sorted(names) != sorted(have_names):
            return f"the entry list is {', '.join(have_names)}, not {', '.join(names)}"
        if names != have_names:
            return f"the entries are in the order {', '.join(have_names)}, not {', '.join(names)}"
        by_name = {i.filename: i for i in have}
        for info in sorted(want, key=lambda i: i.filename == SUMS):
            name, other = info.filename, by_name[info.filename]
            if a.read(other) != e.read(info):
                return f"its {name} differs"
            mode, other_mode = info.external_attr >> 16, other.external_attr >> 16
            if other_mode != mode:
                return f"its {name} has the mode {mode_words(other_mode)}, not {mode_words(mode)}"
            if other.date_time != info.date_time:
                return (f"its {name} is dated {dated(other.date_time)}, not "
                        f"{dated(info.date_time)}")
            fields = [field for field in ("create_system", "create_version", "extract_version",
                                          "flag_bits", "compress_type", "internal_attr",
                                          "external_attr", "extra", "comment")
                      if getattr(other, field) != getattr(info, field)]
            if fields:
                return f"its {name}'s zip header differs in {', '.join(fields)}"
            if stored(actual, other) != stored(expected, info):
                return f"its {name} is deflated to other bytes (by another zlib?)"
        return "its bytes outside its entries differ (its directory or its comment)"


def stored(data, info):
    """The local header and the stored (deflated) bytes of the entry `info` in
    the archive `data`."""
    start = info.header_offset
    name_size = int.from_bytes(data[start + 26:start + 28], "little")
    extra_size = int.from_bytes(data[start + 28:start + 30], "little")
    return data[start:start + 30 + name_size + extra_size + info.compress_size]


def read(path):
    """An archive this script wrote: its files (without SHA256SUMS) and its date."""
    with zipfile.ZipFile(path) as archive:
        entries = archive.infolist()
        contents = {info.filename: archive.read(info) for info in entries}
    contents.pop(SUMS, None)
    return contents, entries[0].date_time


def main(argv):
    if len(argv) == 4 and argv[1] == "--usage":
        try:
            write_file(argv[3], usage_text(argv[2]))
        except (OSError, ValueError) as e:
            sys.exit(f"release_zip.py: {e}")
        return
    if len(argv) >= 5 and argv[1] == "--from":
        contents, date = read(argv[2])
        exes = {os.path.basename(path): path for path in argv[4:]}
        for exe, path in exes.items():
            if exe not in contents:
                sys.exit(f"release_zip.py: {argv[2]} holds no {exe}")
            with open(path, "rb") as f:
                contents[exe] = f.read()
        write_file(argv[3], release(contents, date))
        return
    if len(argv) < 3 or argv[1].startswith("-"):
        sys.exit(__doc__)
    output, files = argv[1], argv[2:]
    wrong = entries_differ([*(os.path.basename(path) for path in files), SUMS])
    if wrong:
        sys.exit(f"release_zip.py: refused: {output} {wrong}")
    contents = {}
    for path in files:
        with open(path, "rb") as f:
            contents[os.path.basename(path)] = f.read()
    write_file(output, release(contents, fixed_date()))


if __name__ == "__main__":
    main(sys.argv)
