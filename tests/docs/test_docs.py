"""USAGE.txt (what support staff have) says what README.md says, in its words, and
both name the tool's targets and lines, and show the runner's usage, as the sources
define them. No text counts the targets: a new file changes the lists, never the
prose around them."""

import ast
import io
import os
import pathlib
import re
import sys
import tokenize
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
USAGE = ROOT / "resources" / "USAGE.txt.in"
HACKING = ROOT / "HACKING.md"

sys.path.insert(0, os.fspath(ROOT / "tools"))

from cpp_constants import (app_identifier, credential_accounts,  # noqa: E402
                           local_file_names, strings, tool_line)

LOCAL_FILE_NAMES = list(local_file_names())
CREDENTIAL_TARGETS = [f"{account}.{app_identifier()}" for account in credential_accounts()]
TOOL_LINES = [tool_line(name) for name in ("FOLDER_LINE_PREFIX", "DRY_RUN_NOTICE", "COMPLETION_LINE",
                                           "NO_CONFIG_DIRECTORY_MESSAGE", "RESET_FAILED_PREFIX")]
# The first line of a block that shows the runner's usage, current or stale.
RUNNER_USAGE_START = re.compile(r"^(?:usage: )?start_factory_reset\.exe [\[(]")


def c_unescaped(text):
    """A C++ literal's text with its escapes undone."""
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


RUNNER_USAGE = c_unescaped("".join(strings("src/bin/start_factory_reset/options.h", "USAGE_TEXT")))


def unmarked(text):
    """Markdown without its links, emphasis and code marks, line for line; USAGE.txt
    writes "..." for an ellipsis, being plain ASCII."""
    text = re.sub(r"\[([^\]]*)\]\([^)\s]*\)", r"\1", text)
    return text.replace("**", "").replace("`", "").replace("\u2026", "...")


def plain(text):
    """Markdown reduced to the words a reader sees, on one line."""
    text = unmarked(text)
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
    """Every enumeration of two or more of NAMES in TEXT, as (line, the names it holds)."""
    name = "|".join(re.escape(n) for n in sorted(names, key=len, reverse=True))
    one = rf"(?<![\w.-])(?:{name})(?![\w-]|\.\w)"
    runs = re.finditer(rf"{one}(?:(?:,?\s+and\s+|,?\s+or\s+|,\s+){one})+", text)
    return [(text.count("\n", 0, run.start()) + 1, re.findall(one, run.group(0))) for run in runs]


# A number of things, spelt out or in digits; "one" is a single thing, not a count.
NUMBER = (r"(?:two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|"
          r"thirteen|fourteen|fifteen|sixteen|[2-9]|[1-9]\d+)")
# A number before what the tool's lists hold (files, names, credentials, targets, the
# calls that remove them), or "all" and a number that stands for them.
COUNTED = re.compile(
    rf"(?<![\w#-])(?:{NUMBER}\s+(?:local\s+|generic\s+|stored\s+)?"
    rf"(?:file\s+names|files?|names|credentials|targets|DeleteFileW|CredDeleteW)\b"
    rf"|\ball\s+{NUMBER}(?=\s+(?:and|or|of|are|were|remain)\b|[.,;:)]))", re.I)


def counts_in(text):
    """(line, words) for every count of the tool's lists in TEXT."""
    return [(text.count("\n", 0, m.start()) + 1, " ".join(m.group(0).split()))
            for m in COUNTED.finditer(text)]


def python_prose(source):
    """(line, text) of the comments and docstrings of a Python source, and its test
    names with underscores as spaces."""
    prose = [(token.start[0], token.string) for token in
             tokenize.generate_tokens(io.StringIO(source).readline)
             if token.type == tokenize.COMMENT]
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            docstring = ast.get_docstring(node, clean=False)
            if docstring is not None:
                prose.append((node.body[0].lineno, docstring))
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and \
                node.name.startswith("test"):
            prose.append((node.lineno, node.name.replace("_", " ")))
    return prose


def c_prose(source):
    """(line, text) of the // comments of a C or C++ source and of its GoogleTest
    names, the words of a CamelCase name split apart."""
    prose = []
    for number, line in enumerate(source.split("\n"), 1):
        comment = re.search(r"(?<![:\\\"])//(.*)", line)
        if comment:
            prose.append((number, comment.group(1)))
        test = re.match(r"\s*TEST(?:_F|_P)?\(\s*\w+\s*,\s*(\w+)", line)
        if test:
            prose.append((number, re.sub(r"(?<=[a-z0-9])(?=[A-Z])", " ", test.group(1))))
    return prose


def shell_prose(source):
    return [(number, line) for number, line in enumerate(source.split("\n"), 1)
            if line.lstrip().startswith("#")]


def sources_prose():
    """(path, line, text) of the prose in the project's code: comments, docstrings
    and test names."""
    readers = {".py": python_prose, ".c": c_prose, ".cpp": c_prose, ".h": c_prose,
               ".in": c_prose}
    for top in ("src", "tests", "tools", "bench", "examples", "fuzz", "scripts", "cmake"):
        for path in sorted((ROOT / top).rglob("*")):
            if not path.is_file() or "corpus" in path.parts:
                continue
            reader = shell_prose if path.name == "CMakeLists.txt" or path.suffix == ".cmake" \
                else readers.get(path.suffix)
            if reader is None:
                head = path.read_bytes()[:64]
                if not head.startswith(b"#!"):
                    continue
                reader = python_prose if b"python" in head.split(b"\n")[0] else shell_prose
            for number, text in reader(path.read_text(encoding="utf-8")):
                yield path.relative_to(ROOT), number, text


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
                pieces = [cell.replace("`", "") for line in lines
                          for cell in re.split(r"\s{2,}", line.strip())]
            for piece in pieces:
                with self.subTest(piece=piece[:60]):
                    self.assertTrue(piece in self.readme,
                                    f"README.md does not say, as USAGE.txt.in does: {piece!r}")

    def test_every_list_of_targets_is_the_tools(self):
        stale = []
        for doc_name, doc in (("README.md", unmarked(README.read_text(encoding="utf-8"))),
                              ("resources/USAGE.txt.in", self.usage_text)):
            for names, expected in ((LOCAL_FILE_NAMES, "src/reset/reset.h"),
                                    (CREDENTIAL_TARGETS, "src/credentials/credentials.h")):
                runs = name_runs(doc, names)
                with self.subTest(doc=doc_name, names=expected):
                    self.assertTrue(runs, f"{doc_name} never lists the targets of {expected}")
                stale += [f"{doc_name}:{line}: {', '.join(run)} (not the list of {expected})"
                          for line, run in runs if run != list(names)]
        self.assertEqual(stale, [], "stale lists:\n" + "\n".join(stale))

    def test_no_text_counts_the_targets(self):
        found = [f"{name}:{line}: {words!r}"
                 for name, path in (("README.md", README), ("HACKING.md", HACKING),
                                    ("resources/USAGE.txt.in", USAGE))
                 for line, words in counts_in(unmarked(path.read_text(encoding="utf-8")))]
        for path, number, text in sources_prose():
            found += [f"{path}:{number + line - 1}: {words!r}" for line, words in counts_in(text)]
        self.assertEqual(found, [], "name the list instead of counting it:\n" + "\n".join(found))

    def test_usage_is_plain_ascii(self):
        lines = [f"resources/USAGE.txt.in:{number}: {line!r}"
                 for number, line in enumerate(self.usage_text.split("\n"), 1)
                 if not line.isascii()]
        self.assertEqual(lines, [], "USAGE.txt must show right in any editor:\n" + "\n".join(lines))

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

    def test_both_show_the_runners_usage_as_it_prints_it(self):
        readme = README.read_text(encoding="utf-8").split("\n")
        shown = {"README.md": [], "USAGE.txt.in": []}
        fence = None
        for number, line in enumerate(readme):
            if line.startswith("```"):
                fence = number if fence is None else None
            elif fence == number - 1 and RUNNER_USAGE_START.match(line):
                end = readme.index("```", number)
                shown["README.md"].append("\n".join(readme[number:end]) + "\n")
        for kind, lines in usage_blocks(self.usage_text):
            if kind == "sample" and RUNNER_USAGE_START.match(lines[0][2:]):
                shown["USAGE.txt.in"].append("\n".join(line[2:] for line in lines) + "\n")
        for doc_name, blocks in shown.items():
            with self.subTest(doc=doc_name):
                self.assertEqual(blocks, [RUNNER_USAGE],
                                 f"{doc_name} must show the runner's usage once, as USAGE_TEXT in "
                                 "src/bin/start_factory_reset/options.h has it")

    def test_every_line_of_the_tool_is_explained(self):
        for doc_name, doc in (("README.md", self.readme), ("USAGE.txt.in", self.usage)):
            for line in TOOL_LINES:
                with self.subTest(doc=doc_name, line=line):
                    self.assertTrue(line.strip() in doc, f"{doc_name} never shows {line!r}")

    def test_a_stale_list_is_caught(self):
        stale = ", ".join(LOCAL_FILE_NAMES[:-1]) + " and " + LOCAL_FILE_NAMES[-1] + ".old"
        self.assertNotEqual(name_runs(stale, LOCAL_FILE_NAMES)[0][1], LOCAL_FILE_NAMES)
        # Every list is found, each at its line, also when it wraps.
        shorter = ("the files " + ", ".join(LOCAL_FILE_NAMES[:-1]) + " are gone\n\n"
                   "and " + ",\n".join(LOCAL_FILE_NAMES[1:]) + " too")
        self.assertEqual(name_runs(shorter, LOCAL_FILE_NAMES),
                         [(1, LOCAL_FILE_NAMES[:-1]), (3, LOCAL_FILE_NAMES[1:])])

    def test_a_count_is_caught(self):
        cases = (
            ("links above the four names", ["four names"]),
            ("the 4 files and 4 credentials", ["4 files", "4 credentials"]),
            ("remove all eight and\nnothing else", ["all eight"]),
            ("other than four DeleteFileW calls", ["four DeleteFileW"]),
            ("the\nfive local files", ["five local files"]),
            ("the files listed above; one file at a time; two lists of them", []),
            ("a PKCS#12 file, a UTF-8 file; all three exes are built alike", []),
        )
        for text, words in cases:
            with self.subTest(text=text):
                self.assertEqual([w for _, w in counts_in(text)], words)
        code = '# the eight targets\ndef test_removes_nine_files():\n    """Two credentials."""\n'
        self.assertEqual([(line, w) for line, text in python_prose(code)
                          for _, w in counts_in(text)],
                         [(1, "eight targets"), (3, "Two credentials"), (2, "nine files")])
        self.assertEqual([w for _, text in c_prose('f("a 2 files");  // three names\n'
                                                   "TEST(Reset, RemovesFourFiles) {")
                          for _, w in counts_in(text)], ["three names", "Four Files"])


if __name__ == "__main__":
    unittest.main()
