#!/usr/bin/env python3
"""Checks the built factory_reset.exe: PE header, hardening, imports and resources.

Reads the PE file directly (standard library only), so it needs neither Wine
nor binutils. Usage:
  check_exe.py [--version X.Y.Z] [--original-filename NAME] [--import-list LIST]
               [--no-resources] EXE
The build passes its version; without it, the one in project() is read. By default
the tool's name and import list (imports/factory_reset.txt); the runner,
start_factory_reset.exe, gives its own. The exe must import exactly what its list
holds for this Debian release.
--no-resources leaves out the resource checks, for a program linked like the
tool that has none of its resources.
Prints one line per check and exits 1 if any fails.
"""

import os
import re
import struct
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from pe_image import DIR_BASERELOC, PE, PEError, is_system_dll  # noqa: E402
from project_version import project_version  # noqa: E402
from import_list import (LINKABLE_DLLS, ListError, allowed, read_list, this_release,  # noqa: E402
                         unimported, unlisted)

RT_ICON = 3
RT_VERSION = 16
RT_GROUP_ICON = 14
RT_MANIFEST = 24

IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_DLLCHARACTERISTICS = {"HIGH_ENTROPY_VA": 0x0020, "DYNAMIC_BASE": 0x0040, "NX_COMPAT": 0x0100}
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000

TOOL_IMPORT_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "imports",
                                "factory_reset.txt")

ICON_SIZES = [16, 24, 32, 48, 64, 256]

# The toolchain's own runtimes must be linked in statically, never imported.
TOOLCHAIN_DLL_PATTERN = re.compile(r"^(libstdc\+\+|libgcc|libwinpthread|libssp|libatomic|libgomp)")

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"


class Checker:
    def __init__(self):
        self.failures = 0

    def check(self, ok, what, detail=""):
        print(("ok    " if ok else "FAIL  ") + what + (f": {detail}" if detail else ""))
        if not ok:
            self.failures += 1
        return ok


def of_type(resources, rtype):
    return {k[1:]: v for k, v in resources.items() if k[0] == rtype}


def image_shape(image):
    """(width, height, bits per pixel) of an RT_ICON image, PNG or DIB."""
    if image[:8] == b"\x89PNG\r\n\x1a\n":
        width, height, depth, colour = struct.unpack_from(">IIBB", image, 16)
        channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour, 0)
        return width, height, depth * channels
    header_size, width, height, _, bits = struct.unpack_from("<IiiHH", image, 0)
    if header_size < 40:
        raise PEError(f"icon image has a {header_size}-byte header")
    return width, height // 2, bits


def check_pe(c, pe):
    c.check(pe.machine == IMAGE_FILE_MACHINE_AMD64, "machine is x86-64", f"{pe.machine:#06x}")
    c.check(pe.subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI, "console subsystem", str(pe.subsystem))
    c.check(pe.timestamp == 0, "COFF TimeDateStamp is 0", f"{pe.timestamp:#x}")
    stamps = pe.debug_timestamps()
    c.check(all(s == 0 for s in stamps), "debug directory timestamps are 0", str(stamps))


def check_hardening(c, pe):
    for flag, bit in IMAGE_DLLCHARACTERISTICS.items():
        c.check(pe.dll_characteristics & bit, f"DllCharacteristics has {flag}",
                f"{pe.dll_characteristics:#06x}")
    # ASLR moves only an image that can be relocated.
    _, reloc_size = pe.directory(DIR_BASERELOC)
    c.check(reloc_size > 0 and not pe.characteristics & IMAGE_FILE_RELOCS_STRIPPED,
            "base relocations present", f"{reloc_size} bytes, characteristics {pe.characteristics:#06x}")
    both = [name for name, flags in pe.section_flags
            if flags & IMAGE_SCN_MEM_EXECUTE and flags & IMAGE_SCN_MEM_WRITE]
    c.check(not both, "no section both writable and executable", ", ".join(both))


def check_imports(c, pe, entries, release):
    """The imports against `entries` of a list (import_list.read_list), for `release`."""
    dlls = pe.imported_dlls()
    c.check(any(d.lower() == "kernel32.dll" for d in dlls), "imports KERNEL32.dll", ", ".join(dlls))
    toolchain = [d for d in dlls if TOOLCHAIN_DLL_PATTERN.match(d.lower())]
    c.check(not toolchain, "no toolchain runtime DLL imported", ", ".join(toolchain))
    foreign = [d for d in dlls if not is_system_dll(d)]
    c.check(not foreign, "only Windows system DLLs imported", ", ".join(foreign) or ", ".join(dlls))
    # Any other DLL would be looked for beside the exe before main.
    unknown = [d for d in dlls if d.lower() not in LINKABLE_DLLS]
    c.check(not unknown, "only " + ", ".join(sorted(LINKABLE_DLLS)) + " imported", ", ".join(unknown))
    imported = pe.imported_functions()
    missing = [f"{dll}!{name}" for dll, name in unlisted(imported, allowed(entries, release))]
    c.check(not missing, f"every import is on the list for {release or 'this release'}", ", ".join(missing))
    stale = [f"line {number}: {dll}!{name}" for number, dll, name in unimported(imported, entries, release)]
    c.check(not stale, f"every line of the list for {release or 'this release'} is imported",
            ", ".join(stale))


def check_icons(c, resources):
    groups = of_type(resources, RT_GROUP_ICON)
    if not c.check(len(groups) == 1, "exactly one icon group", str(sorted(groups, key=str))):
        return
    icons = {name: data for (name, _), data in of_type(resources, RT_ICON).items()}
    group = next(iter(groups.values()))
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    c.check(reserved == 0 and kind == 1, "icon group header is an icon directory", f"{reserved}, {kind}")
    sizes = []
    for i in range(count):
        width, height, _, _, planes, bits, length, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        width, height = width or 256, height or 256
        sizes.append(width)
        what = f"icon {width}x{height} (id {icon_id})"
        c.check(width == height and bits == 32 and planes == 1, what + ": square, 32 bpp, 1 plane", f"{bits} bpp, {planes} planes")
        image = icons.get(icon_id)
        if not c.check(image is not None and len(image) == length, what + ": image present with the listed size",
                       "missing" if image is None else f"{len(image)} bytes, listed {length}"):
            continue
        shape = image_shape(image)
        c.check(shape == (width, height, 32), what + ": image matches its entry", str(shape))
    c.check(sorted(sizes) == ICON_SIZES, "icon sizes are " + ", ".join(map(str, ICON_SIZES)), str(sizes))
    c.check(len(icons) == count, "no stray icon images", f"{len(icons)} images, {count} in the group")


def version_nodes(data, off=0):
    """Parses one VS_VERSIONINFO-style node: (key, value bytes, value type, children)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, off)
    end = off + length
    key_end = off + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[off + 6:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if value_type == 1 else value_length
    value = data[pos:min(pos + value_bytes, end)]
    pos = (pos + value_bytes + 3) & ~3
    children = []
    while pos < end:
        child = version_nodes(data, pos)
        children.append(child[:4])
        pos = (pos + child[4] + 3) & ~3
    return key, value, value_type, children, length


def check_version(c, resources, version_text, original_filename="factory_reset.exe"):
    version = tuple(int(part) for part in version_text.split(".")) + (0,)
    records = of_type(resources, RT_VERSION)
    if not c.check(len(records) == 1, "exactly one version record", str(sorted(records, key=str))):
        return
    key, fixed, _, children, _ = version_nodes(next(iter(records.values())))
    c.check(key == "VS_VERSION_INFO", "version record key", key)
    if not c.check(len(fixed) == 52 and struct.unpack_from("<I", fixed)[0] == 0xFEEF04BD,
                   "fixed file info present", f"{len(fixed)} bytes"):
        return
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", fixed, 8)
    expected = ((version[0] << 16) | version[1], (version[2] << 16) | version[3])
    shown = "{}.{}.{}.{}"
    c.check((file_ms, file_ls) == expected, f"fixed file version {version_text}.0",
            shown.format(file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF))
    c.check((product_ms, product_ls) == expected, f"fixed product version {version_text}.0",
            shown.format(product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF))

    tables = [t for k, _, _, kids in children if k == "StringFileInfo" for t in kids]
    translations = [v for k, _, _, kids in children if k == "VarFileInfo"
                    for vk, v, _, _ in kids if vk == "Translation"]
    if not c.check(len(tables) == 1, "one string table", str([t[0] for t in tables])):
        return
    table_key, _, _, strings = tables[0]
    values = {k: v.decode("utf-16-le").rstrip("\0") for k, v, _, _ in strings}
    pairs = [struct.unpack_from("<HH", v, i) for v in translations for i in range(0, len(v) - 3, 4)]
    c.check(table_key.lower() in {f"{lang:04x}{cp:04x}" for lang, cp in pairs},
            "string table is listed in VarFileInfo\\Translation", f"{table_key} vs {pairs}")
    for name, want in (("FileVersion", version_text), ("ProductVersion", version_text),
                       ("OriginalFilename", original_filename)):
        c.check(values.get(name) == want, f"{name} is {want}", repr(values.get(name)))
    for name in ("FileDescription", "ProductName", "InternalName"):
        c.check(bool(values.get(name)), f"{name} is set", repr(values.get(name)))


def check_manifest(c, resources):
    manifests = of_type(resources, RT_MANIFEST)
    if not c.check([name for name, _ in manifests] == [1],
                   "exactly one manifest, id 1", str(sorted(manifests, key=str))):
        return
    text = next(iter(manifests.values()))
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        c.check(False, "manifest is well-formed XML", str(e))
        return
    c.check(root.tag == ASM_V1 + "assembly", "manifest root is asm.v1 assembly", root.tag)
    wanted = {"type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
              "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"}
    found = [a.attrib for a in root.iterfind(
        f"{ASM_V1}dependency/{ASM_V1}dependentAssembly/{ASM_V1}assemblyIdentity")]
    common = [a for a in found if a.get("name") == wanted["name"]]
    normalised = [{k: (v.lower() if k == "publicKeyToken" else v) for k, v in a.items()} for a in common]
    c.check(len(common) == 1 and normalised[0] == wanted,
            "manifest depends on Common-Controls 6.0.0.0 (token 6595b64144ccf1df)", str(found))
    check_execution_level(c, root)


def check_execution_level(c, root):
    """The exe runs with the caller's rights and never drives another window:
    anything more asks for elevation or UI access that a reset does not need."""
    levels = [e.attrib for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
    c.check(levels == [{"level": "asInvoker", "uiAccess": "false"}],
            'manifest asks for level="asInvoker" uiAccess="false"', str(levels))


def main(argv):
    version_text, original_filename, import_list = None, "factory_reset.exe", TOOL_IMPORT_LIST
    no_resources = False
    while len(argv) > 2 and argv[1] == "--no-resources" or (
            len(argv) > 3 and argv[1] in ("--version", "--original-filename", "--import-list")):
        if argv[1] == "--no-resources":
            no_resources = True
            argv = argv[:1] + argv[2:]
            continue
        if argv[1] == "--import-list":
            import_list = argv[2]
        elif argv[1] == "--version":
            if not re.fullmatch(r"\d+\.\d+\.\d+", argv[2]):
                break
            version_text = argv[2]
        else:
            original_filename = argv[2]
        argv = argv[:1] + argv[3:]
    if len(argv) != 2:
        print(f"usage: {argv[0]} [--version X.Y.Z] [--original-filename NAME] "
              "[--import-list LIST] [--no-resources] EXE", file=sys.stderr)
        return 2
    version_text = version_text or project_version()
    with open(argv[1], "rb") as f:
        data = f.read()
    try:
        with open(import_list, encoding="utf-8") as f:
            entries = read_list(f.read(), import_list)
    except (OSError, ListError) as e:
        print(f"FAIL  the import list is readable: {e}")
        return 1
    c = Checker()
    try:
        pe = PE(data)
        check_pe(c, pe)
        check_hardening(c, pe)
        check_imports(c, pe, entries, this_release())
        if not no_resources:
            resources, stamps = pe.resources()
            c.check(all(s == 0 for s in stamps), "resource directory timestamps are 0",
                    str(sorted(set(stamps))))
            check_icons(c, resources)
            check_version(c, resources, version_text, original_filename)
            check_manifest(c, resources)
    except (PEError, struct.error, ValueError, IndexError) as e:
        c.check(False, "PE file is readable", f"{type(e).__name__}: {e}")
    print(f"{argv[1]}: {len(data)} bytes, {c.failures} failed check(s)")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
