"""The local file names, once in C++ (src/reset/reset.h) and once in Python
(tools/wine_driver.py): the two must name the same files in the same order."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from cpp_constants import local_file_names, strings_in  # noqa: E402
from wine_driver import LOCAL_FILES  # noqa: E402


class LocalFileListsTests(unittest.TestCase):

    def test_python_list_matches_the_cpp_list(self):
        self.assertEqual(LOCAL_FILES, local_file_names())

    def test_reader_refuses_a_list_it_cannot_read_whole(self):
        for text in ('std::array<std::u16string_view, 2> LOCAL_FILE_NAMES = {u"a", L"b"};',
                     'std::array<std::u16string_view, 1> OTHER = {u"a"};'):
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    strings_in(text, "LOCAL_FILE_NAMES", "u")


if __name__ == "__main__":
    unittest.main()
