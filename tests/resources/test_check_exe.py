"""check_exe.py's manifest checks fail on an exe that asks for more than it needs."""

import os
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from check_exe import Checker, check_execution_level  # noqa: E402

MANIFEST = """<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>
    {}
  </requestedPrivileges></security></trustInfo>
</assembly>"""


class ExecutionLevelTests(unittest.TestCase):

    def failures(self, element):
        c = Checker()
        check_execution_level(c, ET.fromstring(MANIFEST.format(element)))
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
