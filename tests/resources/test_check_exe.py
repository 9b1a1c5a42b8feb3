"""check_exe.py fails an exe whose imports differ from its list, or come from a DLL
that a planted copy could stand in for, and one whose manifest asks for more than
it needs."""

import os
import unittest
import xml.etree.ElementTree as ET

import check_exe
from import_list import read_list

LIST = """\
KERNEL32.dll!DeleteFileW
KERNEL32.dll!GetStartupInfoA  bookworm
ADVAPI32.dll!CredDeleteW
msvcrt.dll!malloc
"""

TOOL_IMPORTS = {
    "KERNEL32.dll": ["DeleteFileW", "GetStartupInfoA"],
    "ADVAPI32.dll": ["CredDeleteW"],
    "msvcrt.dll": ["malloc"],
}


class FakeImage:
    def __init__(self, functions):
        self.functions = functions

    def imported_dlls(self):
        return list(self.functions)

    def imported_functions(self):
        return self.functions


def failures(image, listed=LIST, release="bookworm"):
    checker = check_exe.Checker()
    check_exe.check_imports(checker, image, read_list(listed), release)
    return checker.failures


class ImportCheckTests(unittest.TestCase):

    def test_imports_that_match_the_list_for_the_release_pass(self):
        self.assertEqual(failures(FakeImage(TOOL_IMPORTS)), 0)
        trixie = {dll: [f for f in functions if f != "GetStartupInfoA"]
                  for dll, functions in TOOL_IMPORTS.items()}
        self.assertEqual(failures(FakeImage(trixie), release="trixie"), 0)

    def test_an_import_off_the_list_or_a_line_not_imported_fails(self):
        cases = {
            "the unwinder": ("KERNEL32.dll", "RaiseException", None),
            "a thread start": ("msvcrt.dll", "_beginthreadex", None),
            "a new call not yet listed": ("KERNEL32.dll", "GetProcessTimes", None),
            "a line for the other release": ("KERNEL32.dll", "GetStartupInfoA", "trixie"),
        }
        for what, (dll, name, release) in cases.items():
            with self.subTest(what=what):
                imports = {k: list(v) for k, v in TOOL_IMPORTS.items()}
                imports[dll].append(name)
                self.assertEqual(failures(FakeImage(imports), release=release or "bookworm"), 1)
        imports = {k: [f for f in v if f != "CredDeleteW"] for k, v in TOOL_IMPORTS.items()}
        with self.subTest(what="a listed call that went"):
            self.assertEqual(failures(FakeImage(imports)), 1)

    def test_a_system_dll_beyond_the_known_ones_fails_on_its_own(self):
        # Twice: off the list, and a DLL that a planted copy could stand in for.
        imports = dict(TOOL_IMPORTS, **{"SHELL32.dll": ["SHGetKnownFolderPath"]})
        self.assertEqual(failures(FakeImage(imports)), 2)

    @unittest.skipUnless(os.environ.get("FR_EXCEPTIONS_EXE"), "FR_EXCEPTIONS_EXE not set")
    def test_an_exe_built_with_exceptions_fails_against_the_tools_list(self):
        # The unit tests: the same sources with exceptions, and GoogleTest's threads.
        image = check_exe.PE.read(os.environ["FR_EXCEPTIONS_EXE"])
        with open(check_exe.TOOL_IMPORT_LIST, encoding="utf-8") as f:
            listed = f.read()
        self.assertGreaterEqual(failures(image, listed, check_exe.this_release()), 1)
        self.assertIn("RaiseException", image.imported_functions()["KERNEL32.dll"])

MANIFEST = """<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>
    {}
  </requestedPrivileges></security></trustInfo>
</assembly>"""


class ExecutionLevelTests(unittest.TestCase):

    def failures(self, element):
        c = check_exe.Checker()
        check_exe.check_execution_level(c, ET.fromstring(MANIFEST.format(element)))
        return c.failures

    def test_only_as_invoker_without_ui_access_passes(self):
        self.assertEqual(self.failures(
            '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>'), 0)
        for element in ('<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>',
                        '<requestedExecutionLevel level="highestAvailable" uiAccess="false"/>',
                        '<requestedExecutionLevel level="asInvoker" uiAccess="true"/>',
                        '<requestedExecutionLevel level="asInvoker"/>',
                        ''):
            with self.subTest(element=element):
                self.assertEqual(self.failures(element), 1)


if __name__ == "__main__":
    unittest.main()
