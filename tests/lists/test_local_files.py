"""The local file names, once in C++ (src/reset/reset.h) and once in Python
(tools/wine_driver.py): the two must name the same files in the same order, and
the benchmark (bench/footprint.py) must have a seed size for each of them."""

import contextlib
import io
import os
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))

import footprint  # noqa: E402
from cpp_constants import local_file_names, strings_in  # noqa: E402
from wine_driver import LOCAL_FILES  # noqa: E402


class LocalFileListsTests(unittest.TestCase):

    def test_python_list_matches_the_cpp_list(self):
        self.assertEqual(LOCAL_FILES, local_file_names(),
                         "LOCAL_FILES in tools/wine_driver.py and LOCAL_FILE_NAMES in "
                         "src/reset/reset.h must name the same files in the same order")

    def test_reader_refuses_a_list_it_cannot_read_whole(self):
        for text in ('std::array<std::u16string_view, 2> LOCAL_FILE_NAMES = {u"a", L"b"};',
                     'std::array<std::u16string_view, 1> OTHER = {u"a"};'):
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    strings_in(text, "LOCAL_FILE_NAMES", "u")

    def test_the_benchmark_seeds_every_local_file(self):
        self.assertEqual([name for name, _ in footprint.seed_sizes()], list(LOCAL_FILES))

    def test_the_benchmark_cannot_measure_with_sizes_for_other_files(self):
        """Status 2 (a measurement that was not made, not a budget that failed), naming
        the files, before anything is built or started."""
        sizes = dict(footprint.SEED_SIZES)
        left_out = LOCAL_FILES[-1]
        del sizes[left_out]
        cases = (("a file left out", sizes, left_out),
                 ("a name that is no local file", {**footprint.SEED_SIZES, "old.db": 1}, "old.db"))
        for what, seed_sizes, named in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as empty, \
                    mock.patch.object(footprint, "SEED_SIZES", seed_sizes), \
                    mock.patch.object(footprint, "Prefix") as prefix, \
                    contextlib.redirect_stderr(io.StringIO()) as stderr:
                self.assertEqual(footprint.entry(["--build-dir", empty]), 2)
                self.assertIn("SEED_SIZES", stderr.getvalue())
                self.assertIn(repr(named), stderr.getvalue())
                prefix.assert_not_called()


if __name__ == "__main__":
    unittest.main()
