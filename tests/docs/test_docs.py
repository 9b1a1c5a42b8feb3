"""USAGE.txt (what support staff have) says what README.md says, in its words, and
both name the tool's targets and lines as the sources define them."""

import os
import pathlib
import re
import sys
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
USAGE = ROOT / "resources" / "USAGE.txt.in"

sys.path.insert(0, os.fspath(ROOT / "tools"))

from cpp_constants import (app_identifier, credential_accounts,  # noqa: E402
                           local_file_names, tool_line)

LOCAL_FILE_NAMES = list(local_file_names())
CREDENTIAL_TARGETS = [f"{account}.{app_identifier()}" for account in credential_accounts()]
TOOL_LINES = [tool_line(name) for name in ("FOLDER_LINE_PREFIX", "DRY_RUN_NOTICE", "COMPLETION_LINE",
                                           "NO_CONFIG_DIRECTORY_MESSAGE", "RESET_FAILED_PREFIX")]


def plain(text):
    """Markdown reduced to the words a reader sees, on one line."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.replace("**", "").replace("`", "")
    text = "\n".join(" | ".join(cell.strip() for cell in line.strip().strip("|").split("|"))
                     if line.lstrip().startswith("|") else line for line in text.split("\n"))
    return " ".join(text.split())


def usage_blocks(text):
    """(kind, lines) for each block of USAGE.txt between blank lines: heading, sample
    (indented: a command, an output line or a table row) or prose."""
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        lines = block.split("\n")
        if len(lines) == 2 and set(lines[1]) == {"-"}:
            yield "heading", lines
        elif lines[0].startswith(" "):
            yield "sample", lines
        else:
            yield "prose", lines


def name_runs(text, names):
    """Every enumeration of two or more of NAMES in TEXT, as the list of names it holds."""
    name = "|".join(re.escape(n) for n in sorted(names, key=len, reverse=True))
    one = rf"(?<![\w.-])(?:{name})(?![\w-]|\.\w)"
    runs = re.finditer(rf"{one}(?:(?:,? and |,? or |, ){one})+", text)
    return [re.findall(one, run.group(0)) for run in runs]


class DocsTest(unittest.TestCase):
    def setUp(self):
        self.readme = plain(README.read_text(encoding="utf-8"))
        self.usage_text = USAGE.read_text(encoding="utf-8")
        self.usage = " ".join(self.usage_text.split())

    def test_usage_says_what_the_readme_says(self):
        blocks = list(usage_blocks(self.usage_text))[2:]  # after the title and the summary
        self.assertTrue(blocks)
        for kind, lines in blocks:
            if kind == "heading":
                continue
            if kind == "prose":
                pieces = [" ".join(" ".join(lines).split())]
            else:
                pieces = [cell for line in lines for cell in re.split(r"\s{2,}", line.strip())]
            for piece in pieces:
                with self.subTest(piece=piece[:60]):
                    self.assertTrue(piece in self.readme,
                                    f"README.md does not say, as USAGE.txt.in does: {piece!r}")

    def test_every_list_of_targets_is_the_tools(self):
        for doc_name, doc in (("README.md", self.readme), ("USAGE.txt.in", self.usage)):
            for names, expected in ((LOCAL_FILE_NAMES, "src/reset/reset.h"),
                                    (CREDENTIAL_TARGETS, "src/credentials/credentials.h")):
                runs = name_runs(doc, names)
                with self.subTest(doc=doc_name, names=expected):
                    self.assertTrue(runs, f"{doc_name} never lists the targets of {expected}")
                    for run in runs:
                        self.assertEqual(run, names, f"a list in {doc_name} differs from {expected}")

    def test_the_demo_output_removes_exactly_the_targets(self):
        raw = README.read_text(encoding="utf-8")
        demo = re.search(r"^=== before ===\n(.*?)^=== factory_reset\.exe ===\n.*?"
                         r"^=== after ===\n(.*?)^```", raw, re.S | re.M)
        self.assertTrue(demo, "README.md shows no demo output")

        def listing(text):
            """The folder's names and the credentials' targets."""
            sections = re.split(r"^--- .*\n", text, flags=re.M)[1:]
            self.assertEqual(len(sections), 2, "a demo listing is not folder, then credentials")
            files, creds = (section.split("\n") for section in sections)
            return {line.strip() for line in files if line.strip()}, \
                {line.split()[-1] for line in creds if line.strip()}

        (files_before, creds_before), (files_after, creds_after) = map(listing, demo.groups())
        self.assertEqual(files_before - files_after, set(LOCAL_FILE_NAMES))
        self.assertEqual(creds_before - creds_after, set(CREDENTIAL_TARGETS))

    def test_every_line_of_the_tool_is_explained(self):
        for doc_name, doc in (("README.md", self.readme), ("USAGE.txt.in", self.usage)):
            for line in TOOL_LINES:
                with self.subTest(doc=doc_name, line=line):
                    self.assertTrue(line.strip() in doc, f"{doc_name} never shows {line!r}")

    def test_a_stale_list_is_caught(self):
        stale = ", ".join(LOCAL_FILE_NAMES[:-1]) + " and " + LOCAL_FILE_NAMES[-1] + ".old"
        self.assertNotEqual(name_runs(stale, LOCAL_FILE_NAMES)[0], LOCAL_FILE_NAMES)
        shorter = "the files " + ", ".join(LOCAL_FILE_NAMES[:-1]) + " are gone"
        self.assertEqual(name_runs(shorter, LOCAL_FILE_NAMES), [LOCAL_FILE_NAMES[:-1]])


if __name__ == "__main__":
    unittest.main()
