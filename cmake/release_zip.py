"""Writes the release archive: the exe, the other files and SHA256SUMS over all of them.

The bytes depend only on the inputs: entries in sorted order, one fixed date
(SOURCE_DATE_EPOCH when set), fixed permissions, no extra fields. CPack's ZIP
writer takes the folder's listing order and stores the builder's uid and gid.

Usage: release_zip.py OUTPUT.zip FILE...   (the first FILE is the exe; every .exe is executable)
       release_zip.py --from ARCHIVE.zip OUTPUT.zip EXE
  The second form writes ARCHIVE.zip's files and date with EXE in place of the
  entry of EXE's name (the signed release from the unsigned one).
"""

import hashlib
import os
import sys
import time
import zipfile

DOS_EPOCH = (1980, 1, 1, 0, 0, 0)  # the earliest date a zip entry can hold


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


def write(output, contents, exe, date):
    """Writes `contents` (name: bytes) and SHA256SUMS over them; `exe` is the
    name of the one executable entry."""
    contents = dict(contents)
    sums = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n"
                   for name, data in sorted(contents.items()))
    contents["SHA256SUMS"] = sums.encode("ascii")
    partial = output + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        for name in sorted(contents):
            mode = 0o755 if name == exe or name.endswith(".exe") else 0o644
            archive.writestr(entry(name, mode, date), contents[name], compresslevel=9)
    os.replace(partial, output)


def read(path):
    """An archive this script wrote: its files (without SHA256SUMS) and its date."""
    with zipfile.ZipFile(path) as archive:
        entries = archive.infolist()
        contents = {info.filename: archive.read(info) for info in entries}
    contents.pop("SHA256SUMS", None)
    return contents, entries[0].date_time


def main(argv):
    if len(argv) == 5 and argv[1] == "--from":
        contents, date = read(argv[2])
        exe = os.path.basename(argv[4])
        if exe not in contents:
            sys.exit(f"release_zip.py: {argv[2]} holds no {exe}")
        with open(argv[4], "rb") as f:
            contents[exe] = f.read()
        write(argv[3], contents, exe, date)
        return
    if len(argv) < 3 or argv[1].startswith("-"):
        sys.exit(__doc__)
    output, files = argv[1], argv[2:]
    contents = {}
    for path in files:
        with open(path, "rb") as f:
            contents[os.path.basename(path)] = f.read()
    write(output, contents, os.path.basename(files[0]), fixed_date())


if __name__ == "__main__":
    main(sys.argv)
