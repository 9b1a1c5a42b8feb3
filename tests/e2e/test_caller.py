"""What an app's developer reads, checked against the real exe under Wine:
the example caller (examples/start_factory_reset.cpp) and the README's sample
failure report.
"""

import os
import re
import shutil
import unittest

from harness import (APP_IDENTIFIER, CREDENTIAL_TARGETS, DATABASE, LOCAL_FILES, NO_CONFIG_DIR,
                     PrefixTestCase, failure_report, quote_escaped)

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")

# Where an installer puts the app and the tool side by side; the space tests the quoting.
INSTALL_DIR = "C:\\Program Files\\Corvantix"
NOT_STARTED_STATUS = 2


def fenced_blocks(markdown):
    """The contents of the fenced code blocks, by CommonMark's fence rules."""
    fence = None
    lines = []
    for line in markdown.splitlines():
        if fence is None:
            match = re.match(r" {0,3}(`{3,}(?!.*`)|~{3,})", line)
            if match:
                fence, lines = match.group(1), []
        elif re.fullmatch(r" {0,3}" + re.escape(fence[0]) + "{" + str(len(fence)) + r",}[ \t]*",
                          line):
            yield "".join(l + "\n" for l in lines)
            fence = None
        else:
            lines.append(line)


def report_layout(text):
    """A failure report with what may differ between runs and systems blanked out:
    the folder above the app's own, the thread id and the system's message."""
    text = re.sub(r"(?m)^(App config dir: ).*(\\" + re.escape(APP_IDENTIFIER) + ")$", r"\1<folder>\2",
                  text)
    text = re.sub(r"(?m)^(thread 'main' \()\d+(\) panicked at )", r"\1<id>\2", text)
    return re.sub(r'(?m)^(factory reset failed: ").+( \(os error \d+\)")$', r"\1<message>\2",
                  text)


class ExampleCallerTests(PrefixTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        wp = PrefixTestCase.prefix
        cls.install_dir = wp.to_unix(INSTALL_DIR)
        os.makedirs(cls.install_dir, exist_ok=True)
        built = os.environ.get("FR_EXAMPLE_CALLER", "")
        if not os.path.isfile(built):
            raise AssertionError(f"FR_EXAMPLE_CALLER does not name a built file ({built!r})")
        cls.caller_exe = os.path.join(cls.install_dir, "start_factory_reset.exe")
        shutil.copy(built, cls.caller_exe)
        shutil.copy(wp.exe, os.path.join(cls.install_dir, "factory_reset.exe"))

    def setUp(self):
        super().setUp()
        for target in CREDENTIAL_TARGETS:
            self.assertTrue(self.wp.cred_write(target), target)
        self.addCleanup(lambda: [self.wp.cred_delete(t) for t in CREDENTIAL_TARGETS])
        self.wp.seed(LOCAL_FILES)

    def caller(self, *args):
        return self.wp.wine(self.caller_exe, *args)

    def stored(self):
        return {t for t in CREDENTIAL_TARGETS if self.wp.cred_exists(t)}

    def assertRelayed(self, result, lines, status):
        self.assertEqual((result.stdout.decode("utf-8"), result.stderr, result.status),
                         ("".join(line + "\n" for line in lines), b"", status))

    def test_relays_status_and_lines_of_the_tool_beside_it(self):
        folder = "folder: " + self.wp.app_dir()[0]
        self.assertRelayed(self.caller("-n"), ["exit status: 0", folder, "dry run"], 0)
        self.assertEqual(self.wp.present(), set(LOCAL_FILES))
        self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS))

        self.assertRelayed(self.caller(), ["exit status: 0", folder, "reset completed"], 0)
        self.assertEqual(self.wp.present(), set())
        self.assertEqual(self.stored(), set())

    def test_database_in_use_is_read_from_status_and_line_prefix(self):
        error = quote_escaped(f"{self.wp.message(32)} (os error 32)")
        with self.wp.held_open(self.wp.app_dir()[0] + "\\" + DATABASE):
            result = self.caller()
        self.assertRelayed(result, ["exit status: 101", "folder: " + self.wp.app_dir()[0],
                                    "close the app first: " + error], 101)
        self.assertEqual(self.wp.present(), set(LOCAL_FILES))
        self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS))

    def test_other_failure_report_is_passed_on_whole(self):
        with self.wp.roaming_moved_to("C:\\Missing\\Roaming"):
            result = self.caller("-n")
        self.assertEqual((result.stderr, result.status), (b"", 101))
        self.assertRegex(result.stdout, b"\\Aexit status: 101\nfailed:\n"
                         + failure_report(NO_CONFIG_DIR) + b"\\Z")

    def test_tool_given_on_command_line_or_missing(self):
        self.assertRelayed(self.caller("-n", self.wp.to_windows(self.wp.exe)),
                           ["exit status: 0", "folder: " + self.wp.app_dir()[0], "dry run"], 0)
        self.assertRelayed(self.caller(INSTALL_DIR + "\\missing.exe"),
                           ["not started: error 2"], NOT_STARTED_STATUS)
        self.assertEqual(self.wp.present(), set(LOCAL_FILES))


class ReadmeTests(PrefixTestCase):

    def test_sample_failure_report_is_what_the_tool_prints(self):
        with open(README, encoding="utf-8") as f:
            sample = next((b for b in fenced_blocks(f.read()) if "panicked at" in b), None)
        self.assertIsNotNone(sample, "README.md has no fenced block with a failure report")
        # The README's case: the app still runs and holds its database open.
        self.wp.seed(LOCAL_FILES)
        with self.wp.held_open(self.wp.app_dir()[0] + "\\" + DATABASE):
            result = self.wp.spawn("")
        self.assertEqual(result.status, 101, result)
        self.assertEqual(report_layout(sample), report_layout(result.stderr.decode("utf-8")))


if __name__ == "__main__":
    unittest.main()
