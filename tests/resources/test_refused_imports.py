"""refused_imports.py names each import of the unwinder or a thread start and,
from the link map, the chain of archive members that linked it."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

import refused_imports  # noqa: E402

# GNU ld's layout: a long member name stands alone with its reference on the
# next line; a short one has it on the same line. Symbols are demangled.
MAP = """\
Archive member included to satisfy reference by file (symbol)

/usr/lib/gcc/x86_64-w64-mingw32/12/libstdc++.a(functional.o)
                              CMakeFiles/probe.dir/probe.cpp.obj (std::__throw_bad_function_call())
/usr/lib/gcc/x86_64-w64-mingw32/12/libstdc++.a(eh_throw.o)
                              /usr/lib/gcc/x86_64-w64-mingw32/12/libstdc++.a(functional.o) (__cxa_throw)
libeh.a(unwind-seh.o)         /usr/lib/gcc/x86_64-w64-mingw32/12/libstdc++.a(eh_throw.o) (_Unwind_RaiseException)
/usr/x86_64-w64-mingw32/lib/libkernel32.a(libkernel32s01152.o)
                              libeh.a(unwind-seh.o) (__imp_RaiseException)
/usr/x86_64-w64-mingw32/lib/libkernel32.a(libkernel32s01153.o)
                              libeh.a(unwind-seh.o) (__imp_RtlUnwindEx)

Discarded input sections

 .text          0x0000000000000000        0x0 CMakeFiles/probe.dir/probe.cpp.obj
"""


class FakeImage:
    def __init__(self, functions):
        self.functions = functions

    def imported_functions(self):
        return self.functions


class RefusedImportsTests(unittest.TestCase):

    def test_only_the_unwinder_and_thread_starts_are_refused(self):
        image = FakeImage({"KERNEL32.dll": ["DeleteFileW", "RaiseException", "CreateThread"],
                           "msvcrt.dll": ["malloc", "_beginthreadex"]})
        self.assertEqual(refused_imports.refused_imports(image),
                         [("CreateThread", "KERNEL32.dll"), ("RaiseException", "KERNEL32.dll"),
                          ("_beginthreadex", "msvcrt.dll")])

    def test_the_report_follows_the_map_from_the_import_back_to_the_projects_object(self):
        members = refused_imports.archive_members(MAP)
        self.assertEqual(refused_imports.report("C:/b/probe.exe", [("RaiseException", "KERNEL32.dll")],
                                                members)[1:], [
            "  RaiseException is imported by libeh.a(unwind-seh.o),",
            "  which was linked for _Unwind_RaiseException, referred to by libstdc++.a(eh_throw.o),",
            "  which was linked for __cxa_throw, referred to by libstdc++.a(functional.o),",
            "  which was linked for std::__throw_bad_function_call(), referred to by probe.cpp.obj",
        ])

    def test_an_import_the_map_does_not_explain_is_still_named(self):
        lines = refused_imports.report("probe.exe", [("CreateThread", "KERNEL32.dll")],
                                       refused_imports.archive_members(MAP))
        self.assertTrue(lines[0].startswith("probe.exe imports CreateThread from KERNEL32.dll: "))
        self.assertEqual(lines[1:], ["  the link map names no input that refers to CreateThread"])


if __name__ == "__main__":
    unittest.main()
