"""A throw point that no library hook replaces fails the build itself. Probes
built with this build's toolchain, its hooks and its core, and checked against
the tool's import list, do not build, and the message names what to replace:
  - an empty std::function links the unwinder: its import, not on the list, is
    named with the archive members that pulled it in, back to the probe;
  - std::stoi's throw points sit in the library member that also defines the
    hooked ones: the link fails on a duplicate, and the message names the
    throw point the member was linked for and the probe that reached it."""

import os
import re
import shutil
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def configure(build):
    shutil.rmtree(build, ignore_errors=True)
    subprocess.run([os.environ["FR_CMAKE"], "-S", HERE, "-B", build, "-G", os.environ["FR_GENERATOR"],
                    "-DCMAKE_TOOLCHAIN_FILE=" + os.environ["FR_TOOLCHAIN_FILE"],
                    "-DCMAKE_BUILD_TYPE=MinSizeRel",
                    "-DFR_HOOKS_OBJECT=" + os.environ["FR_HOOKS_OBJECT"],
                    "-DFR_CORE_LIBRARY=" + os.environ["FR_CORE_LIBRARY"],
                    "-DFR_IMPORT_LIST=" + os.environ["FR_IMPORT_LIST"]],
                   check=True, stdout=subprocess.DEVNULL)


def build_target(build, target):
    built = subprocess.run([os.environ["FR_CMAKE"], "--build", build, "--target", target],
                           capture_output=True, text=True)
    return built.returncode, built.stdout + built.stderr


class UnhookedThrowTests(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.build = os.environ["FR_PROBE_BUILD"]
        configure(cls.build)

    def test_an_empty_function_call_stops_the_build_naming_the_import_and_what_linked_it(self):
        # The exe is removed with the message, so a second build fails as the first.
        for attempt in ("first", "second"):
            with self.subTest(build=attempt):
                status, out = build_target(self.build, "empty_function")
                self.assertNotEqual(status, 0, out)
                self.assertRegex(out, r"empty_function\.exe: imports that \S+factory_reset\.txt does not list")
                # The archive member that imports it, then each member back to the probe.
                self.assertRegex(out, r"\n  [^\n]*KERNEL32\.dll!RaiseException\b[^\n]*\n"
                                      r"    imported by [^\s()]+\.a\([^\s()]+\),\n"
                                      r"(    which was linked for .*,\n)*"
                                      + re.escape("    which was linked for std::__throw_bad_function_call(),"
                                                  " referred to by empty_function.cpp.obj\n"))
                self.assertFalse(os.path.exists(os.path.join(self.build, "empty_function.exe")))

    def test_a_throw_point_beside_the_hooked_ones_stops_the_link_naming_it(self):
        status, out = build_target(self.build, "string_to_int")
        self.assertNotEqual(status, 0, out)
        self.assertRegex(out, r"string_to_int\.exe: std::__throw_(invalid_argument|out_of_range)"
                              r"\(char const\*\) is a throw point of the C\+\+ library that no hook "
                              r"replaces, reached from string_to_int\.cpp\.obj:")
        self.assertRegex(out, r"libstdc\+\+\.a\(functexcept\.o\) was linked for it, referred to by "
                              r"string_to_int\.cpp\.obj")
        self.assertRegex(out, r"and defines std::__throw_\w+\([^)]*\) again, which "
                              r"library_hooks_win\.cpp\.obj defines first")
        self.assertFalse(os.path.exists(os.path.join(self.build, "string_to_int.exe")))


if __name__ == "__main__":
    unittest.main()
