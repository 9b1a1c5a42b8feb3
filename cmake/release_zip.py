"""Writes the release archive: the exes, the other files and SHA256SUMS over all of them.

The bytes depend only on the inputs: entries in sorted order, one fixed date
(SOURCE_DATE_EPOCH when set), fixed permissions, no extra fields. CPack's ZIP
writer takes the folder's listing order and stores the builder's uid and gid.

Usage: release_zip.py OUTPUT.zip FILE...   (every .exe is executable)
       release_zip.py --from ARCHIVE.zip OUTPUT.zip EXE...
  The first form takes the files named in ENTRIES, no more and no fewer. The
  second writes ARCHIVE.zip's files and date with each EXE in place of the
  entry of its name (the signed release from the unsigned one).
"""

import hashlib
import os
import sys
import time
import zipfile

DOS_EPOCH = (1980, 1, 1, 0, 0, 0)  # the earliest date a zip entry can hold
SUMS = "SHA256SUMS"
# Every entry of the release archive but SUMS, the one list of them: the
# package target gives these files, and scripts/sign signs no archive with others.
ENTRIES = ("THIRD-PARTY-NOTICES.txt", "USAGE.txt", "factory_reset.exe",
           "start_factory_reset.exe")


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


def write(output, contents, executables, date):
    """Writes `contents` (name: bytes) and SHA256SUMS over them; `executables`
    names the entries that get the executable mode."""
    contents = dict(contents)
    sums = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n"
                   for name, data in sorted(contents.items()))
    contents[SUMS] = sums.encode("ascii")
    partial = output + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        for name in sorted(contents):
            mode = 0o755 if name in executables else 0o644
            archive.writestr(entry(name, mode, date), contents[name], compresslevel=9)
    os.replace(partial, output)


def read(path):
    """An archive this script wrote: its files (without SHA256SUMS) and its date."""
    with zipfile.ZipFile(path) as archive:
        entries = archive.infolist()
        contents = {info.filename: archive.read(info) for info in entries}
    contents.pop(SUMS, None)
    return contents, entries[0].date_time


def main(argv):
    if len(argv) >= 5 and argv[1] == "--from":
        contents, date = read(argv[2])
        exes = {os.path.basename(path): path for path in argv[4:]}
        for exe, path in exes.items():
            if exe not in contents:
                sys.exit(f"release_zip.py: {argv[2]} holds no {exe}")
            with open(path, "rb") as f:
                contents[exe] = f.read()
        write(argv[3], contents, set(exes), date)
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
    write(output, contents, {name for name in contents if name.endswith(".exe")}, fixed_date())


if __name__ == "__main__":
    main(sys.argv)
