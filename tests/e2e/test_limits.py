"""factory_reset.exe end to end under Wine at the limits: command-line length,
argument count and long folder paths."""

import os
import shutil
import unittest

from harness import (APP_IDENTIFIER, COMPLETED_LINE, DATABASE, DRY_RUN_LINE, LOCAL_FILES,
                     PrefixTestCase, Result)

PROGRAM = "factory_reset.exe"
# CreateProcessW takes at most 32767 units with the final NUL. Wine 8 does not
# refuse a longer line but cuts it to this length, so whatever stands in the
# last units of a line also proves that the line arrived whole.
LONGEST_COMMAND_LINE = 32766

SURVIVOR = DATABASE + ".bak"
EVERYTHING = set(LOCAL_FILES) | {SURVIVOR}
# What follows the roaming folder in the database path.
DATABASE_TAIL = "\\" + APP_IDENTIFIER + "\\" + DATABASE


def longest_command_line(last):
    """The rest of a command line of exactly LONGEST_COMMAND_LINE units:
    thousands of filler arguments, then `last`."""
    room = LONGEST_COMMAND_LINE - len(PROGRAM) - 1 - len(last)
    filler = "".join(f"arg{i:04d} " for i in range(room // 8))
    rest = "x" * (room - len(filler)) + filler + last
    assert len(PROGRAM) + 1 + len(rest) == LONGEST_COMMAND_LINE
    return rest


def nested_folder(top, units):
    """A folder path of exactly `units` units below `top`, in names of at most 50."""
    path = top
    while len(path) < units:
        left = units - len(path) - 1
        # 49 where 50 would leave a single unit: room for a separator but no name.
        path += "\\" + "d" * (49 if left == 51 else min(50, left))
    assert len(path) == units
    return path


class CommandLineLimitTests(PrefixTestCase):

    def test_flag_decides_among_thousands_of_arguments(self):
        cases = (
            # (what, rest of the command line, dry run)
            ("longest line, -n last", longest_command_line("-n"), True),
            ("5000 x, --dry-run in the middle",
             " ".join(["x"] * 2500 + ["--dry-run"] + ["x"] * 2500), True),
            ("4500 look-alikes", " ".join(("-N", "/n", "--dry_run") * 1500), False),
        )
        for what, command_line, dry_run in cases:
            with self.subTest(what):
                self.wp.seed(EVERYTHING)
                last_line = DRY_RUN_LINE if dry_run else COMPLETED_LINE
                self.assertEqual(self.wp.spawn(command_line),
                                 Result(b"", self.wp.folder_line() + last_line, 0))
                self.assertEqual(self.wp.present(EVERYTHING),
                                 EVERYTHING if dry_run else {SURVIVOR})

    def test_unpaired_surrogate_ending_longest_line_stops_before_any_output(self):
        # The argument is long enough that the report outgrows its 512-byte buffer.
        last = "y" * 1000 + "\ud800"
        self.wp.seed(EVERYTHING)
        result = self.wp.spawn(longest_command_line(last))
        shown = "y" * 1000 + "\\u{d800}"
        self.assertReport(result, f'command-line argument is not valid Unicode: "{shown}"')
        self.assertEqual(self.wp.present(EVERYTHING), EVERYTHING)


class LongFolderTests(PrefixTestCase):

    def test_reset_in_roaming_folder_with_long_path(self):
        # Units of the database path with its final NUL: either side of the
        # 248 at which it needs the "\\?\" prefix, past MAX_PATH with the
        # longest roaming folder Wine reports, and far past.
        for database_units in (247, 248, 295, 636):
            with self.subTest(database_units=database_units):
                top = f"C:\\long{database_units}"
                roaming = nested_folder(top, database_units - 1 - len(DATABASE_TAIL))
                os.makedirs(self.wp.to_unix(roaming))
                self.addCleanup(shutil.rmtree, self.wp.to_unix(top))
                with self.wp.roaming_moved_to(roaming):
                    reported = self.wp.roaming()
                    if reported != roaming:
                        self.skipTest(
                            f"Wine's SHGetKnownFolderPath reports {reported} for an AppData "
                            f"folder of {len(roaming)} units: it keeps at most 259 (MAX_PATH "
                            f"less the NUL) and falls back to the default folder beyond")
                    self.wp.seed(EVERYTHING, roaming=roaming)
                    self.assertEqual(self.wp.spawn(""),
                                     Result(b"", self.wp.folder_line(roaming) + COMPLETED_LINE, 0))
                self.assertEqual(self.wp.present(EVERYTHING, roaming=roaming), {SURVIVOR})


if __name__ == "__main__":
    unittest.main()
