"""The release archive's notices (cmake/third_party_notices.py) follow the link map.

FR_LINK_MAP names the map of the exe's own link, FR_LINK_DIR the folder it ran
in, FR_OWN_INPUTS the project's own objects and libraries linked into it
(separated by ":").
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))

from third_party_notices import NoticeError, linked_inputs, notices  # noqa: E402

UNICODE_LICENCE = "UNICODE, INC. LICENSE AGREEMENT - DATA FILES AND SOFTWARE"

GCC = "/usr/lib/gcc/x86_64-w64-mingw32/12-posix"
MAP = f"""Archive member included to satisfy reference by file (symbol)

{GCC}/libstdc++.a(eh_throw.o)
                              main.cpp.obj (__cxa_throw)

Discarded input sections

 .debug_info    0x0000000000000000     0x295b {GCC}/crtbegin.o

Linker script and memory map

                0x0000000140000000                __image_base__ = 0x140000000
LOAD {GCC}/libgcc.a
 .text          0x0000000140001000      0x4a0 {GCC}/../../../../x86_64-w64-mingw32/lib/crt2.o
                0x0000000140001010                mainCRTStartup
 .text$_ZN2fr8run_toolERNS_7RuntimeERNS_14KnownFolderApiE
                0x0000000140001500       0x20 libfactory_reset_core.a(run.cpp.obj)
 .text$__cxa_throw
                0x0000000140001600       0x80 {GCC}/libstdc++.a(eh_throw.o)
 .text          0x0000000140001680        0x0 {GCC}/libstdc++.a(eh_alloc.o)
 *fill*         0x0000000140001558        0x8 
                0x000000014000cf70        0x4 LONG 0xffffffffffffffff
 .rsrc          0x000000014001c000     0x4b58 src/bin/factory_reset/CMakeFiles/factory_reset.dir/factory_reset.rc.res
 .text          0x0000000140002000       0x40 third_party/zlib/libz.a(inflate.o)
 .text          0x0000000140002040       0x40 C:/sdk/lib/ole32.lib(ole32.dll)
 .text          0x0000000140002080       0x40 objects/adler32.lo
 .reloc         0x0000000140022000      0x208 dll stuff
 .debug_info    0x0000000000000000       0x10 {GCC}/libgcc.a(_chkstk_ms.o)
"""


class NoticeTests(unittest.TestCase):

    def test_inputs_are_what_put_bytes_into_the_image(self):
        # Members that were pulled in but placed nothing, debug info and
        # discarded sections do not count; the build's own objects stay relative.
        self.assertEqual(linked_inputs(MAP), {
            f"{GCC}/../../../../x86_64-w64-mingw32/lib/crt2.o": set(),
            "libfactory_reset_core.a": {"run.cpp.obj"},
            f"{GCC}/libstdc++.a": {"eh_throw.o"},
            "src/bin/factory_reset/CMakeFiles/factory_reset.dir/factory_reset.rc.res": set(),
            "third_party/zlib/libz.a": {"inflate.o"},
            "C:/sdk/lib/ole32.lib": {"ole32.dll"},
            "objects/adler32.lo": set(),
        })

    def test_input_of_no_known_component_stops_it(self):
        # Relative paths are third-party too unless named as the project's own.
        own = ["libfactory_reset_core.a"]
        for path in ("/nonexistent/libfoo.a", sys.executable, "third_party/zlib/libz.a"):
            with self.subTest(path=path), self.assertRaises(NoticeError):
                notices({path: {"inflate.o"}, "libfactory_reset_core.a": {"run.cpp.obj"}}, own)

    def test_own_inputs_are_left_out_and_derived_data_brings_its_licence(self):
        own = ["libfactory_reset_core.a", "main.cpp.obj"]
        plain = notices({"libfactory_reset_core.a": {"run.cpp.obj"}, "main.cpp.obj": set()}, own)
        self.assertNotIn("Unicode", plain)
        with_tables = notices({"libfactory_reset_core.a": {"run.cpp.obj",
                                                           "unicode_tables.cpp.obj"}}, own)
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src",
                               "unicode", "unicode_tables.cpp"), encoding="utf-8") as f:
            version = re.search(r"Database (\d+\.\d+\.\d+)", f.read()).group(1)
        self.assertIn(f"1. Unicode Character Database {version}: ", with_tables)
        self.assertIn(UNICODE_LICENCE, with_tables)

    def test_the_exe_link_names_its_components(self):
        with open(os.environ["FR_LINK_MAP"], encoding="utf-8", errors="replace") as f:
            inputs = linked_inputs(f.read())
        here = os.getcwd()
        os.chdir(os.environ["FR_LINK_DIR"])
        try:
            text = notices(inputs, os.environ["FR_OWN_INPUTS"].split(":"))
        finally:
            os.chdir(here)
        head = text.split("=" * 78)[0]
        listed = [line.split(":")[0].split(". ", 1)[1] for line in head.splitlines()
                  if line[:1].isdigit()]
        pthread = any("pthread" in os.path.basename(p) for p in inputs)
        self.assertEqual(listed, ["libstdc++", "libgcc", "MinGW-w64 runtime"]
                         + (["winpthreads"] if pthread else [])
                         + [re.match(r"Unicode Character Database \S+", listed[-1]).group(0)])
        self.assertIn("GCC RUNTIME LIBRARY EXCEPTION", text)
        self.assertIn("GNU GENERAL PUBLIC LICENSE\n                       Version 3", text)
        self.assertIn(UNICODE_LICENCE, text)

if __name__ == "__main__":
    unittest.main()
