"""A throw point that no library hook replaces fails the build itself: a probe
that calls an empty std::function, built with this build's toolchain and checked
as the shipped exes are, does not build, and the message names the unwinder's
import and, from the link map, what pulled it in."""

import os
import re
import shutil
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


class UnhookedThrowTests(unittest.TestCase):

    def test_an_empty_function_call_stops_the_build_naming_the_import_and_what_linked_it(self):
        cmake, build = os.environ["FR_CMAKE"], os.environ["FR_PROBE_BUILD"]
        shutil.rmtree(build, ignore_errors=True)
        subprocess.run([cmake, "-S", HERE, "-B", build, "-G", os.environ["FR_GENERATOR"],
                        "-DCMAKE_TOOLCHAIN_FILE=" + os.environ["FR_TOOLCHAIN_FILE"],
                        "-DCMAKE_BUILD_TYPE=MinSizeRel"],
                       check=True, stdout=subprocess.DEVNULL)
        # The exe is removed with the message, so a second build fails as the first.
        for attempt in ("first", "second"):
            with self.subTest(build=attempt):
                built = subprocess.run([cmake, "--build", build], capture_output=True, text=True)
                out = built.stdout + built.stderr
                self.assertNotEqual(built.returncode, 0, out)
                self.assertRegex(out, r"probe\.exe imports RaiseException from \S+\.dll")
                # The archive member that imports it, then each member back to the probe.
                self.assertRegex(out, r"RaiseException is imported by [^\s()]+\.a\([^\s()]+\),")
                self.assertRegex(out, re.escape("which was linked for std::__throw_bad_function_call(),"
                                                " referred to by probe.cpp.obj"))
                self.assertFalse(os.path.exists(os.path.join(build, "probe.exe")))


if __name__ == "__main__":
    unittest.main()
