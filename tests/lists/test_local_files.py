"""The local file names, once in C++ (src/reset/reset.h) and once in Python
(tools/wine_driver.py): the two must name the same files in the same order."""

import os
import re
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))

from wine_driver import LOCAL_FILES  # noqa: E402

CPP_LIST = re.compile(
    r"std::array<std::u16string_view,\s*(\d+)>\s+LOCAL_FILE_NAMES\s*=\s*\{(.*?)\};", re.S)
CPP_NAME = re.compile(r'u"([^"\\]*)"')


def cpp_local_files(header_text):
    """The names in LOCAL_FILE_NAMES, in order; an error when the list is not
    found or its size does not match the names read."""
    match = CPP_LIST.search(header_text)
    if not match:
        raise ValueError("no LOCAL_FILE_NAMES list")
    names = CPP_NAME.findall(match.group(2))
    if len(names) != int(match.group(1)):
        raise ValueError(f"LOCAL_FILE_NAMES holds {match.group(1)} names, read {len(names)}")
    return tuple(names)


class LocalFileListsTests(unittest.TestCase):

    def test_python_list_matches_the_cpp_list(self):
        with open(os.path.join(ROOT, "src", "reset", "reset.h"), encoding="utf-8") as f:
            self.assertEqual(LOCAL_FILES, cpp_local_files(f.read()))

    def test_reader_refuses_a_list_it_cannot_read_whole(self):
        for text in ('std::array<std::u16string_view, 2> LOCAL_FILE_NAMES = {u"a", L"b"};',
                     'std::array<std::u16string_view, 1> OTHER = {u"a"};'):
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    cpp_local_files(text)


if __name__ == "__main__":
    unittest.main()
