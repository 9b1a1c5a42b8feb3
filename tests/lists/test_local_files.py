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
from cpp_constants import line_in, local_file_names, local_file_names_place, strings_in  # noqa: E402
from wine_driver import LOCAL_FILES  # noqa: E402

# The list the others follow, as "file:line", the line to change.
CPP_LIST = local_file_names_place()


class LocalFileListsTests(unittest.TestCase):

    def test_python_list_matches_the_cpp_list(self):
        self.assertEqual(LOCAL_FILES, local_file_names(),
                         f"LOCAL_FILES in tools/wine_driver.py and {CPP_LIST} must name the "
                         "same files in the same order")

    def test_reader_refuses_a_list_it_cannot_read_whole(self):
        for text in ('std::array<std::u16string_view, 2> LOCAL_FILE_NAMES = {u"a", L"b"};',
                     'std::array<std::u16string_view, 1> OTHER = {u"a"};'):
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    strings_in(text, "LOCAL_FILE_NAMES", "u")

    def test_reader_names_the_line_of_the_definition(self):
        """The line a message sends the reader to: the definition's, not a mention."""
        text = ('// LOCAL_FILE_NAMES, the files\n'
                'inline constexpr std::array<std::u16string_view, 2>\n'
                '    LOCAL_FILE_NAMES = {\n    u"a", u"b"};\n')
        self.assertEqual(line_in(text, "LOCAL_FILE_NAMES"), 3)

    def test_the_benchmark_seeds_every_local_file(self):
        try:
            seeded = [name for name, _ in footprint.seed_sizes()]
        except footprint.MeasureError as e:
            self.fail(f"{e}; the files are those of {CPP_LIST}")
        self.assertEqual(seeded, list(local_file_names()),
                         f"SEED_SIZES in bench/footprint.py must size the files of {CPP_LIST}")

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
