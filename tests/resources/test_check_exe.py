"""check_exe.py fails an exe that imports the exception runtime or a thread library, and one
whose manifest asks for more than it needs."""

import os
import unittest
import xml.etree.ElementTree as ET

import check_exe

TOOL_IMPORTS = {
    "KERNEL32.dll": ["DeleteFileW", "GetCommandLineW", "RtlCaptureStackBackTrace"],
    "ADVAPI32.dll": ["CredDeleteW"],
    "msvcrt.dll": ["malloc", "free"],
}


class FakeImage:
    def __init__(self, functions):
        self.functions = functions

    def imported_dlls(self):
        return list(self.functions)

    def imported_functions(self):
        return self.functions


def failures(image):
    checker = check_exe.Checker()
    check_exe.check_imports(checker, image)
    return checker.failures


class ImportCheckTests(unittest.TestCase):

    def test_the_tools_imports_pass(self):
        self.assertEqual(failures(FakeImage(TOOL_IMPORTS)), 0)

    def test_each_call_of_the_unwinder_or_a_thread_start_fails(self):
        for dll, name in (("KERNEL32.dll", "RaiseException"), ("KERNEL32.dll", "RtlUnwindEx"),
                          ("KERNEL32.dll", "CreateThread"), ("msvcrt.dll", "_beginthreadex")):
            with self.subTest(name=name):
                imports = {k: list(v) for k, v in TOOL_IMPORTS.items()}
                imports[dll].append(name)
                self.assertEqual(failures(FakeImage(imports)), 1)

    @unittest.skipUnless(os.environ.get("FR_EXCEPTIONS_EXE"), "FR_EXCEPTIONS_EXE not set")
    def test_an_exe_built_with_exceptions_fails(self):
        # The unit tests: the same sources with exceptions, and GoogleTest's threads.
        image = check_exe.PE.read(os.environ["FR_EXCEPTIONS_EXE"])
        self.assertGreaterEqual(failures(image), 1)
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
