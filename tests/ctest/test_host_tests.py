"""The tests that read files on the build machine run there, not under Wine.

A cross build wraps a test's command in its emulator (tests/wine-run) when CMake
takes the command for a program of the target; newer CMake versions do so for
an imported executable such as Python3::Interpreter. Reads the CTestTestfile.cmake
files of the build tree given in FR_BUILD_DIR.
"""

import os
import re
import unittest

# add_test(NAME "/path/to/wine-run" "arg" ...) as CMake writes it.
ADD_TEST = re.compile(r'^add_test\(\[=\[(?P<name>[^\]]+)\]=\] (?P<command>.*)\)$', re.M)
ARGUMENT = re.compile(r'"((?:[^"\\]|\\.)*)"')


def registered_tests(build_dir):
    for folder, _, files in os.walk(build_dir):
        if "CTestTestfile.cmake" in files:
            with open(os.path.join(folder, "CTestTestfile.cmake"), encoding="utf-8") as f:
                for match in ADD_TEST.finditer(f.read()):
                    yield match["name"], ARGUMENT.findall(match["command"])


class HostTestsRunOnTheHost(unittest.TestCase):
    def test_only_windows_programs_go_through_wine(self):
        tests = list(registered_tests(os.environ["FR_BUILD_DIR"]))
        self.assertTrue(tests, "no tests found in the build tree")
        wrapped = [(name, command[1]) for name, command in tests
                   if command and os.path.basename(command[0]) == "wine-run"
                   and not command[1].lower().endswith(".exe")]
        self.assertEqual(wrapped, [], "host programs run through the Wine emulator")
        python_tests = [name for name, command in tests
                        if command and "python" in os.path.basename(command[0])]
        self.assertTrue(python_tests, "no Python test found: the pattern no longer matches")


if __name__ == "__main__":
    unittest.main()
