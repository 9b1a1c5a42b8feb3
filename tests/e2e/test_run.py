"""factory_reset.exe end to end under Wine: command line, output, local files."""

import os
import pathlib
import re
import shutil
import unittest

from harness import (BACKTRACE_NOTE, COMPLETED_LINE, CREDENTIAL_TARGETS, DATABASE, DATABASE_SHM,
                     DATABASE_WAL, DRY_RUN_LINE, LOCAL_FILES, NO_CONFIG_DIR, SESSION_FILE,
                     PrefixTestCase, Result, failure_report, files_after, files_before,
                     quote_escaped)

# Files beside the targets that a reset must leave alone.
BYSTANDERS = (DATABASE + ".bak", "settings.json")
EVERYTHING = set(LOCAL_FILES) | set(BYSTANDERS)

DRY_RUN_COMMAND_LINES = (
    "-n",
    "--dry-run",
    "sync -n",
    "a b --dry-run c",
    "-- -n",
    "-n -n",
    "--dry-run -n",
    '"-n"',
    '"--dry-run"',
)

# None of these is the flag; nothing is a help option either.
FULL_RESET_COMMAND_LINES = (
    "",
    "-N",
    "--DRY-RUN",
    "/n",
    "-dn",
    "--dry-run=1",
    "--dry_run",
    '"-n "',
    "--help",
    "-h",
    "/?",
)

ROOT = pathlib.Path(__file__).resolve().parents[2]

UNICODE_ROAMING = "C:\\\u00dcn\u00efc\u00f6d\u00e9\\Roaming"  # C:\Ünïcödé\Roaming


# The page that shows the tool's failure report, under When it fails.
FAILURE_PAGE = "docs/using.md"


def documented_failures():
    """[(file, text)]: the failure example of FAILURE_PAGE and of USAGE.txt, as the lines
    they show."""
    page = (ROOT / FAILURE_PAGE).read_text(encoding="utf-8")
    usage = (ROOT / "resources" / "USAGE.txt.in").read_text(encoding="utf-8")
    shown = re.search(r"prints a failure report and exits with status 101:\n\n```\n(.*?)```",
                      page, re.S)
    indented = re.search(r"prints a failure report and exits with status\s+101:\n\n"
                         r"(.*?)\n\n(?! )", usage, re.S)
    assert shown, f"{FAILURE_PAGE}:1: the failure example is missing (under When it fails)"
    assert indented, "resources/USAGE.txt.in:1: the failure example is missing"
    return [(FAILURE_PAGE, shown.group(1)),
            ("USAGE.txt", "".join(line.removeprefix("  ") + "\n"
                                  for line in indented.group(1).split("\n")))]


class CommandLineTests(PrefixTestCase):

    def test_dry_run_flag_anywhere_shows_folder_and_removes_nothing(self):
        expected = Result(b"", self.wp.folder_line() + DRY_RUN_LINE, 0)
        for command_line in DRY_RUN_COMMAND_LINES:
            with self.subTest(command_line=command_line):
                self.wp.seed(EVERYTHING)
                self.assertEqual(self.wp.spawn(command_line), expected)
                self.assertEqual(self.wp.present(EVERYTHING), EVERYTHING)

    def test_other_arguments_are_ignored_and_reset_runs(self):
        expected = Result(b"", self.wp.folder_line() + COMPLETED_LINE, 0)
        for command_line in FULL_RESET_COMMAND_LINES:
            with self.subTest(command_line=command_line):
                self.wp.seed(EVERYTHING)
                self.assertEqual(self.wp.spawn(command_line), expected)
                self.assertEqual(self.wp.present(EVERYTHING), set(BYSTANDERS))
                self.assertTrue(os.path.isdir(self.wp.app_dir()[1]))

    def test_argument_not_valid_unicode_stops_before_any_output(self):
        cases = (
            # (program name, rest of the command line, argument as shown)
            ("factory_reset.exe", "\ud800", "\\u{d800}"),
            ("factory_reset.exe", "-n \ud800", "\\u{d800}"),
            ("factory_reset.exe", "--dry-run a\udc00b", "a\\u{dc00}b"),
            ("factory_reset.exe", "x\udbff", "x\\u{dbff}"),
            ("fr\ud800.exe", "-n", "fr\\u{d800}.exe"),
        )
        for program, command_line, shown in cases:
            with self.subTest(program=program, command_line=command_line):
                self.wp.seed(EVERYTHING)
                result = self.wp.spawn(command_line, program=program)
                self.assertReport(result,
                                  f'command-line argument is not valid Unicode: "{shown}"')
                self.assertEqual(self.wp.present(EVERYTHING), EVERYTHING)


class OutputTests(PrefixTestCase):

    def test_non_ascii_folder_shows_as_itself_on_every_kind_of_stderr(self):
        unix_roaming = self.wp.to_unix(UNICODE_ROAMING)
        os.makedirs(unix_roaming)
        self.addCleanup(shutil.rmtree, self.wp.to_unix("C:\\\u00dcn\u00efc\u00f6d\u00e9"))
        with self.wp.roaming_moved_to(UNICODE_ROAMING):
            self.assertEqual(self.wp.roaming(), UNICODE_ROAMING)
            folder_line = self.wp.folder_line(UNICODE_ROAMING)
            dry = Result(b"", folder_line + DRY_RUN_LINE, 0)
            runs = {
                "file": lambda: self.wp.spawn("-n", stderr="file"),
                "pipe": lambda: self.wp.spawn("-n", stderr="pipe"),
                "inherited": lambda: self.wp.spawn("-n", stderr="inherit"),
                "unix pipe": lambda: self.wp.run("-n"),
                "unix file": lambda: self.wp.run("-n", stderr="file"),
                # A console whose code page is 437: the text must still show as itself.
                "console": lambda: self.wp.run_in_console("-n"),
            }
            for kind, run in runs.items():
                with self.subTest(stderr=kind):
                    self.assertEqual(run(), dry)

            self.wp.seed(EVERYTHING, roaming=UNICODE_ROAMING)
            self.assertEqual(self.wp.run_in_console(),
                             Result(b"", folder_line + COMPLETED_LINE, 0))
            self.assertEqual(self.wp.present(EVERYTHING, roaming=UNICODE_ROAMING),
                             set(BYSTANDERS))

    def test_without_stderr_handle_runs_silently_with_same_status(self):
        session = SESSION_FILE
        others = set(LOCAL_FILES) - {session}
        cases = (
            # (command line, files seeded, session file is a folder, status, files left)
            ("", LOCAL_FILES, False, 0, set()),
            ("-n", LOCAL_FILES, False, 0, set(LOCAL_FILES)),
            ("-n \ud800", LOCAL_FILES, False, 101, set(LOCAL_FILES)),
            ("", others, True, 101, {session} | set(files_after(session))),
        )
        for command_line, files, session_folder, status, left in cases:
            with self.subTest(command_line=command_line, session_folder=session_folder):
                self.wp.clear_app_dir()
                self.wp.seed(files)
                if session_folder:
                    os.mkdir(os.path.join(self.wp.app_dir()[1], session))
                self.assertEqual(self.wp.spawn(command_line, stderr="none"),
                                 Result(b"", b"", status))
                self.assertEqual(self.wp.present(), left)

    def test_unwritable_stderr_fails_before_removing_anything(self):
        for args in ((), ("-n",)):
            with self.subTest(args=args):
                self.wp.seed(LOCAL_FILES)
                result = self.wp.run(*args, stderr="devfull")
                self.assertEqual((result.stdout, result.status), (b"", 101))
                self.assertEqual(self.wp.present(), set(LOCAL_FILES))

    def test_backtrace_variable_chooses_note_or_backtrace(self):
        with self.wp.roaming_moved_to("C:\\Missing\\Roaming"):
            for value in (None, "0"):
                with self.subTest(FACTORY_RESET_BACKTRACE=value):
                    result = self.wp.spawn("-n", env={"FACTORY_RESET_BACKTRACE": value})
                    self.assertReport(result, NO_CONFIG_DIR)
            for value in ("1", "full"):
                with self.subTest(FACTORY_RESET_BACKTRACE=value):
                    result = self.wp.spawn("-n", env={"FACTORY_RESET_BACKTRACE": value})
                    self.assertRegex(result.stderr, b"\\A" + failure_report(
                        NO_CONFIG_DIR, backtrace_note=False) + b"stack backtrace:\n")
                    self.assertNotIn(BACKTRACE_NOTE, result.stderr)
                    self.assertEqual((result.stdout, result.status), (b"", 101))


class LocalDataTests(PrefixTestCase):

    def test_roaming_folder_that_does_not_exist_stops_with_report(self):
        self.wp.seed(LOCAL_FILES)
        with self.wp.roaming_moved_to("C:\\Missing\\Roaming"):
            self.assertIsNone(self.wp.roaming())
            for command_line in ("", "-n"):
                with self.subTest(command_line=command_line):
                    self.assertReport(self.wp.spawn(command_line), NO_CONFIG_DIR)
        self.assertEqual(self.wp.present(), set(LOCAL_FILES))

    def test_absent_files_count_as_removed(self):
        cases = (
            # (folder exists, files seeded)
            (False, ()),
            (True, ()),
            (True, (DATABASE_SHM,)),
            (True, (DATABASE, SESSION_FILE)),
        )
        expected = Result(b"", self.wp.folder_line() + COMPLETED_LINE, 0)
        app = self.wp.app_dir()[1]
        for folder, files in cases:
            with self.subTest(folder=folder, files=files):
                self.wp.clear_app_dir()
                if folder:
                    self.wp.seed(files)
                self.assertEqual(self.wp.spawn(""), expected)
                self.assertEqual(self.wp.present(), set())
                # The folder exists afterwards exactly when it did before.
                self.assertEqual(os.path.isdir(app), folder)

    def test_second_run_after_completed_reset_gives_same_outcome(self):
        self.wp.seed(EVERYTHING)
        first = self.wp.spawn("")
        self.assertEqual(first, Result(b"", self.wp.folder_line() + COMPLETED_LINE, 0))
        self.assertEqual(self.wp.spawn(""), first)
        self.assertEqual(self.wp.present(EVERYTHING), set(BYSTANDERS))

    def _seed_credentials(self):
        for target in CREDENTIAL_TARGETS:
            self.assertTrue(self.wp.cred_write(target))
        self.addCleanup(lambda: [self.wp.cred_delete(t) for t in CREDENTIAL_TARGETS])

    def _assert_credentials_untouched(self):
        self.assertEqual([t for t in CREDENTIAL_TARGETS if not self.wp.cred_exists(t)], [])

    def test_folder_in_place_of_session_file_stops_reset_at_that_step(self):
        self._seed_credentials()
        self.wp.seed(EVERYTHING - {SESSION_FILE})
        session = os.path.join(self.wp.app_dir()[1], SESSION_FILE)
        os.mkdir(session)
        error = quote_escaped(f"{self.wp.message(5)} (os error 5)")
        self.assertReport(self.wp.spawn(""), f"factory reset failed: {error}",
                          before=self.wp.folder_line())
        self.assertTrue(os.path.isdir(session))
        self.assertEqual(self.wp.present(EVERYTHING),
                         set(BYSTANDERS) | {SESSION_FILE} | set(files_after(SESSION_FILE)))
        self._assert_credentials_untouched()

    def test_file_held_open_by_another_process_stops_reset_there(self):
        self._seed_credentials()
        self.wp.seed(EVERYTHING)
        error = quote_escaped(f"{self.wp.message(32)} (os error 32)")
        with self.wp.held_open(self.wp.app_dir()[0] + "\\" + DATABASE_WAL):
            result = self.wp.spawn("")
        self.assertReport(result, f"factory reset failed: {error}", before=self.wp.folder_line())
        self.assertEqual(self.wp.present(EVERYTHING), EVERYTHING - set(files_before(DATABASE_WAL)))
        self._assert_credentials_untouched()

    def test_documented_failure_is_what_the_tool_prints_for_a_held_database(self):
        """The failure example that support staff and app developers read is the tool's
        whole output in that case; the thread id, the folder and the system's wording
        are the run's own."""
        self.wp.seed(EVERYTHING)
        with self.wp.held_open(self.wp.app_dir()[0] + "\\" + DATABASE):
            result = self.wp.spawn("")
        self.assertEqual((result.stdout, result.status), (b"", 101))
        message = quote_escaped(f"{self.wp.message(32)} (os error 32)")
        for doc, example in documented_failures():
            with self.subTest(doc=doc):
                expected = re.sub(r"(?m)^(App config dir: ).*$",
                                  lambda m: m.group(1) + self.wp.app_dir()[0], example)
                expected = re.sub(r'"[^\n]*\(os error 32\)"', lambda _: message, expected)
                printed = re.sub(rb"^(thread 'main' )\(\d+\)", rb"\1(1234)",
                                 result.stderr, flags=re.M)
                expected = re.sub(r"^(thread 'main' )\(\d+\)", r"\1(1234)", expected,
                                  flags=re.M)
                self.assertEqual(printed.decode("utf-8"), expected)
        self.assertEqual(self.wp.present(EVERYTHING), EVERYTHING)

    def test_read_only_database_is_removed_or_reported_as_access_denied(self):
        self.wp.seed(EVERYTHING)
        database = os.path.join(self.wp.app_dir()[1], DATABASE)
        os.chmod(database, 0o444)  # Wine shows a file without write bits as read-only.
        result = self.wp.spawn("")
        if not os.path.exists(database):
            # Windows: the retry removes it and the reset carries on.
            self.assertEqual(result, Result(b"", self.wp.folder_line() + COMPLETED_LINE, 0))
            self.assertEqual(self.wp.present(EVERYTHING), set(BYSTANDERS))
        else:
            # Wine 8 refuses the retry: the first access-denied error stands.
            error = quote_escaped(f"{self.wp.message(5)} (os error 5)")
            self.assertReport(result, f"factory reset failed: {error}",
                              before=self.wp.folder_line())
            self.assertEqual(self.wp.present(EVERYTHING), EVERYTHING)

    @unittest.skip("Wine 8 cannot show it: DeleteFileW on a Unix symlink deletes its target "
                   "and CreateSymbolicLinkW creates nothing")
    def test_symbolic_link_in_place_of_file_is_removed_itself(self):
        pass


if __name__ == "__main__":
    unittest.main()
