"""Reads a PE32+ image (standard library only): headers, imports, debug and
resource directories. Used by tests/resources/check_exe.py and bench/footprint.py.
"""

import re
import struct

PE32_PLUS = 0x20B
DIR_IMPORT, DIR_RESOURCE, DIR_BASERELOC, DIR_DEBUG, DIR_DELAY_IMPORT = 1, 2, 5, 6, 13

# Windows' own DLLs that a console tool may import; anything else (the
# toolchain's runtimes above all) must be linked in statically.
SYSTEM_DLLS = {
    "kernel32.dll", "kernelbase.dll", "ntdll.dll", "user32.dll", "gdi32.dll",
    "advapi32.dll", "shell32.dll", "shlwapi.dll", "ole32.dll", "oleaut32.dll",
    "comctl32.dll", "dbghelp.dll", "bcrypt.dll", "bcryptprimitives.dll",
    "crypt32.dll", "msvcrt.dll", "ucrtbase.dll", "version.dll",
}
SYSTEM_DLL_PATTERN = re.compile(r"^(api|ext)-ms-win-[a-z0-9-]+-l\d+-\d+-\d+\.dll$")


def is_system_dll(name):
    lower = name.lower()
    return lower in SYSTEM_DLLS or bool(SYSTEM_DLL_PATTERN.match(lower))


class PEError(Exception):
    pass


class PE:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise PEError("no MZ header")
        pe = self.u32(0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise PEError("no PE signature")
        coff = pe + 4
        (self.machine, nsections, self.timestamp, _, _, opt_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, coff)
        opt = coff + 20
        self.magic = self.u16(opt)
        if self.magic != PE32_PLUS:
            raise PEError(f"optional header magic {self.magic:#x}, not PE32+")
        self.image_size = self.u32(opt + 56)
        self.subsystem = self.u16(opt + 68)
        self.dll_characteristics = self.u16(opt + 70)
        ndirs = self.u32(opt + 108)
        self.dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(ndirs)]
        self.sections = []
        self.section_flags = []  # (name, Characteristics)
        for i in range(nsections):
            header = opt + opt_size + 40 * i
            name, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", data, header)
            name = name.rstrip(b"\0").decode("ascii", "replace")
            self.sections.append((name, va, max(vsize, rawsize), rawptr, rawsize))
            self.section_flags.append((name, self.u32(header + 36)))

    @classmethod
    def read(cls, path):
        with open(path, "rb") as f:
            return cls(f.read())

    def u16(self, off):
        return struct.unpack_from("<H", self.data, off)[0]

    def u32(self, off):
        return struct.unpack_from("<I", self.data, off)[0]

    def offset(self, rva):
        for _, va, size, rawptr, rawsize in self.sections:
            if va <= rva < va + size:
                if rva - va >= rawsize:
                    raise PEError(f"RVA {rva:#x} lies in uninitialised data")
                return rawptr + rva - va
        raise PEError(f"RVA {rva:#x} outside every section")

    def directory(self, index):
        return self.dirs[index] if index < len(self.dirs) else (0, 0)

    def cstring(self, rva):
        off = self.offset(rva)
        end = self.data.index(b"\0", off)
        return self.data[off:end].decode("ascii")

    def import_descriptors(self):
        """(DLL name, RVA of its name table) for each descriptor of the import and
        delay-import tables, in file order."""
        # (directory, descriptor size, offset of the DLL name, offset of the name table)
        for index, stride, name_at, table_at in ((DIR_IMPORT, 20, 12, 0), (DIR_DELAY_IMPORT, 32, 4, 16)):
            rva, _ = self.directory(index)
            if not rva:
                continue
            off = self.offset(rva)
            while any(self.data[off:off + stride]):
                yield self.cstring(self.u32(off + name_at)), self.u32(off + table_at)
                off += stride

    def imported_dlls(self):
        """Names of the DLLs in the import and delay-import tables, in file order."""
        return [dll for dll, _ in self.import_descriptors()]

    def imported_functions(self):
        """{DLL name: [function names]} of the import and delay-import tables;
        a function imported by ordinal shows as "#<ordinal>"."""
        found = {}
        for dll, table in self.import_descriptors():
            names = found.setdefault(dll, [])
            entry = self.offset(table)
            while thunk := struct.unpack_from("<Q", self.data, entry)[0]:
                if thunk >> 63:
                    names.append(f"#{thunk & 0xFFFF}")
                else:
                    names.append(self.cstring((thunk & 0x7FFFFFFF) + 2))  # after the hint
                entry += 8
        return found

    def debug_timestamps(self):
        rva, size = self.directory(DIR_DEBUG)
        if not rva:
            return []
        off = self.offset(rva)
        return [self.u32(off + 28 * i + 4) for i in range(size // 28)]

    def resources(self):
        """{(type, name, lang): bytes} and the TimeDateStamp of every directory table."""
        root_rva, _ = self.directory(DIR_RESOURCE)
        if not root_rva:
            return {}, []
        root = self.offset(root_rva)
        found = {}
        stamps = []

        def key(entry_name):
            if entry_name & 0x80000000:
                off = root + (entry_name & 0x7FFFFFFF)
                length = self.u16(off)
                return self.data[off + 2:off + 2 + 2 * length].decode("utf-16-le")
            return entry_name

        def walk(table, path):
            stamps.append(self.u32(table + 4))
            named, ids = struct.unpack_from("<HH", self.data, table + 12)
            for i in range(named + ids):
                entry_name, target = struct.unpack_from("<II", self.data, table + 16 + 8 * i)
                here = path + (key(entry_name),)
                if target & 0x80000000:
                    walk(root + (target & 0x7FFFFFFF), here)
                else:
                    data_rva, size = struct.unpack_from("<II", self.data, root + target)
                    start = self.offset(data_rva)
                    found[here] = self.data[start:start + size]

        walk(root, ())
        return found, stamps
