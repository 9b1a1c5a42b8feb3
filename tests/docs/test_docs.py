"""USAGE.txt (what support staff have) says what README.md says, in its words, and
both name the tool's targets and lines, show the runner's usage and list the
interpreters it refuses alone, as the sources define them. No text counts the targets: a new file changes the lists, never the
prose around them. README's demo output is what tools/demo.py prints, and its
footprint block what bench/footprint prints, but for the numbers a run measures."""

import ast
import contextlib
import io
import os
import pathlib
import re
import sys
import tempfile
import tokenize
import unittest
from unittest import mock

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
USAGE = ROOT / "resources" / "USAGE.txt.in"
HACKING = ROOT / "HACKING.md"

sys.path.insert(0, os.fspath(ROOT / "tools"))
sys.path.insert(0, os.fspath(ROOT / "bench"))

import demo  # noqa: E402
import footprint  # noqa: E402
from cpp_constants import (app_identifier, credential_accounts, local_file_names,  # noqa: E402
                           local_file_names_place, place, strings, tool_line)

LOCAL_FILE_NAMES = list(local_file_names())
# Where each list is defined, "file:line (name)": the line a stale copy sends the reader to.
LOCAL_FILES_AT = local_file_names_place()
CREDENTIALS_AT = f"{place('src/credentials/credentials.h', 'CREDENTIAL_ACCOUNTS')} (CREDENTIAL_ACCOUNTS)"
CREDENTIAL_TARGETS = [f"{account}.{app_identifier()}" for account in credential_accounts()]
TOOL_LINES = [tool_line(name) for name in ("FOLDER_LINE_PREFIX", "DRY_RUN_NOTICE", "COMPLETION_LINE",
                                           "NO_CONFIG_DIRECTORY_MESSAGE", "RESET_FAILED_PREFIX")]
INTERPRETERS = list(strings("src/runner/path_rules.h", "INTERPRETERS", "u"))
INTERPRETERS_AT = f"{place('src/runner/path_rules.h', 'INTERPRETERS')} (INTERPRETERS)"
# The first line of a block that shows the runner's usage, current or stale.
RUNNER_USAGE_START = re.compile(r"^(?:usage: )?start_factory_reset\.exe [\[(]")


def c_unescaped(text):
    """A C++ literal's text with its escapes undone."""
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


RUNNER_USAGE = c_unescaped("".join(strings("src/runner/options.h", "USAGE_TEXT")))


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


# An exe's bare name, not the end of a path: how the interpreters are written.
EXE_NAME = r"(?<![\w.\\-])[\w-]+\.exe(?![\w-]|\.\w)"


def interpreter_lists(text):
    """Every enumeration in TEXT that stands for the runner's interpreters, as (line,
    its names): three or more exe names, most of them interpreters. Names that are not
    (yet) in INTERPRETERS are read too, so a stale copy shows whichever way it differs;
    a pair is an example, and a list of other exes (the shells) is another list."""
    found = []
    for run in re.finditer(rf"{EXE_NAME}(?:(?:,?\s+and\s+|,?\s+or\s+|,\s+){EXE_NAME})+", text):
        names = re.findall(EXE_NAME, run.group(0))
        if len(names) >= 3 and 2 * sum(name in INTERPRETERS for name in names) > len(names):
            found.append((text.count("\n", 0, run.start()) + 1, names))
    return found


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


# "When only X is held, A are already gone and B remain": what a reset that stops
# at a held file leaves, which a file added to the list changes.
HELD = re.compile(r"\b[Ww]hen\s+only\s+(\S+)\s+is\s+held,\s+(.+?)\s+(?:is|are)\s+already\s+gone"
                  r"\s+and\s+(.+?)\s+remains?\b", re.S)


def described(phrase, names):
    """The files of NAMES that PHRASE names in a held sentence, or None for words
    this check cannot read. Each description follows from the list itself."""
    if phrase in names:
        return [phrase]
    database = names[0]  # reset.h: the database first
    return {"the database": [database],
            # SQLite names its sidecar files after the database.
            "its sidecars": [n for n in names if n.startswith(database + "-")],
            "the session file": [n for n in names if "session" in n]}.get(phrase)


def held_problems(doc_name, text, names):
    """What each held sentence of TEXT gets wrong about NAMES, the reset's order."""
    problems = []
    for match in HELD.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        where = f"{doc_name}:{line}"
        held = match.group(1)
        if held not in names:
            problems.append(f"{where}: {held!r} is held, which is not one of the files of "
                            f"{LOCAL_FILES_AT}")
            continue
        gone, left = (re.split(r",\s*(?:and\s+)?|\s+and\s+", " ".join(part.split()))
                      for part in match.group(2, 3))
        if left[-1] != "every credential":
            problems.append(f"{where}: the credentials remain too: end with 'and every credential'")
            continue
        said = {}
        for side, phrases in (("gone", gone), ("remain", left[:-1])):
            found = [described(phrase, names) for phrase in phrases]
            for phrase, files in zip(phrases, found):
                if not files:
                    problems.append(f"{where}: cannot tell which files {phrase!r} are: write "
                                    "their names, or the database, its sidecars, the session file")
            said[side] = {name for files in found if files for name in files}
        index = names.index(held)
        if said != {"gone": set(names[:index]), "remain": set(names[index:])}:
            problems.append(
                f"{where}: with {held} held, {', '.join(names[:index]) or 'no file'} are gone "
                f"and {', '.join(names[index:])} remain, in the order of {LOCAL_FILES_AT}; "
                f"the sentence has gone {[n for n in names if n in said['gone']]}, remaining "
                f"{[n for n in names if n in said['remain']]}")
    return problems


def demo_blocks(raw):
    """(line, text) of the before and after listings of the demo output in README.md."""
    demo_output = re.search(r"^=== before ===\n(.*?)^=== factory_reset\.exe ===\n.*?"
                            r"^=== after ===\n(.*?)^```", raw, re.S | re.M)
    if not demo_output:
        return []
    return [(raw.count("\n", 0, demo_output.start(group)) + 1, demo_output.group(group))
            for group in (1, 2)]


def as_the_demo_shows(listing):
    """The listing as tools/demo.py prints a folder and a credential store holding
    what LISTING holds: its own order, whatever the order in LISTING."""
    folder, *rest = listing.split("\n")
    files, creds = "\n".join(rest).split("--- Credential Manager\n")

    class Shown:
        def __init__(self, unix):
            self.unix = unix

        def app_dir(self):
            return folder.removeprefix("--- "), self.unix

        def cred_list(self):
            return [tuple(line.split()) for line in creds.split("\n") if line.strip()]

    with tempfile.TemporaryDirectory() as unix:
        for name in files.split():
            pathlib.Path(unix, name).touch()
        with contextlib.redirect_stdout(io.StringIO()) as shown:
            demo.show(Shown(unix))
    return shown.getvalue()


# The README's copy of bench/footprint's output, pasted whole between the markers.
FOOTPRINT = re.compile(r"^<!-- footprint: begin\b.*?-->\n(.*?)^<!-- footprint: end -->",
                       re.S | re.M)


def footprint_problems(raw):
    """How the block between the footprint markers of RAW (README.md) differs from
    what bench/footprint prints, measured cells and notes aside."""
    block = FOOTPRINT.search(raw)
    if not block:
        return ["README.md has no block between <!-- footprint: begin --> and "
                "<!-- footprint: end -->"]
    first = raw.count("\n", 0, block.start(1)) + 1
    lines = [(first + i, line) for i, line in enumerate(block.group(1).split("\n")) if line.strip()]
    table = [(n, [c.strip() for c in line.strip().strip("|").split("|")])
             for n, line in lines if line.startswith("|")]
    notes = [(n, line[2:]) for n, line in lines if line.startswith("- ")]
    other = [f"README.md:{n}: {line[:40]!r} is not bench/footprint's output"
             for n, line in lines if not line.startswith(("|", "- "))]
    expected_table, expected_notes = footprint.report(footprint.MIN_RUNS)
    header = expected_table[0]
    problems = other

    def compare(number, cells, row):
        if len(cells) != len(row):
            return [f"README.md:{number}: {len(cells)} cells, bench/footprint prints {len(row)}"]
        return [f"README.md:{number}: {row[0]!r}, {column!r}: reads {cell!r}, "
                f"bench/footprint prints {fixed!r}"
                for column, cell, fixed in zip(header, cells, row)
                if fixed is not None and cell != fixed]

    for (number, cells), row in zip(table[:2], expected_table[:2]):
        problems += compare(number, cells, row)
    names, expected = [cells[0] for _, cells in table[2:]], [row[0] for row in expected_table[2:]]
    if names != expected:
        missing = [n for n in expected if n not in names]
        extra = [n for n in names if n not in expected]
        problems.append(f"README.md:{first}: the table's rows are not bench/footprint's: missing "
                        f"{missing}, not its {extra}"
                        + ("" if missing or extra else ", in another order"))
    rows = {row[0]: row for row in expected_table[2:]}
    for number, cells in table[2:]:
        if cells[0] in rows:
            problems += compare(number, cells, rows[cells[0]])
    if len(notes) != len(expected_notes):
        problems.append(f"README.md:{first}: {len(notes)} notes under the table, "
                        f"bench/footprint prints {len(expected_notes)}")
    problems += [f"README.md:{number}: a note reads {note[:40]!r}..., bench/footprint prints "
                 f"{fixed[:40]!r}..." for (number, note), fixed in zip(notes, expected_notes)
                 if fixed is not None and note != fixed]
    return problems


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
            for names, expected in ((LOCAL_FILE_NAMES, LOCAL_FILES_AT),
                                    (CREDENTIAL_TARGETS, CREDENTIALS_AT)):
                runs = name_runs(doc, names)
                with self.subTest(doc=doc_name, names=expected):
                    self.assertTrue(runs, f"{doc_name} never lists the targets of {expected}")
                stale += [f"{doc_name}:{line}: {', '.join(run)} (not the list of {expected})"
                          for line, run in runs if run != list(names)]
        self.assertEqual(stale, [], "stale lists:\n" + "\n".join(stale))

    def test_the_interpreters_are_the_runners(self):
        stale = []
        for doc_name, doc in (("README.md", unmarked(README.read_text(encoding="utf-8"))),
                              ("resources/USAGE.txt.in", self.usage_text)):
            lists = interpreter_lists(doc)
            if doc_name == "README.md":
                self.assertTrue(lists,
                                f"README.md never lists the interpreters of {INTERPRETERS_AT}")
            stale += [f"{doc_name}:{line}: {', '.join(names)} (not the list of {INTERPRETERS_AT})"
                      for line, names in lists if names != INTERPRETERS]
        self.assertEqual(stale, [], "stale lists:\n" + "\n".join(stale))

    def test_a_stale_interpreter_list_is_caught(self):
        listed = ", ".join(INTERPRETERS[:-1]) + " or\n" + INTERPRETERS[-1]
        cases = (
            ("as the header has it", "one of " + listed + ".", [(1, INTERPRETERS)]),
            ("one that the header lacks", "one of " + listed + ", bun.exe",
             [(1, INTERPRETERS + ["bun.exe"])]),
            ("one that the list lacks", "x\none of " + ", ".join(INTERPRETERS[1:]),
             [(2, INTERPRETERS[1:])]),
            ("a pair for examples", "elsewhere (node.exe, python.exe)", []),
            ("the shells", "cmd.exe, powershell.exe, pwsh.exe or the COMSPEC exe", []),
            ("paths", "C:\\a\\node.exe, C:\\a\\python.exe, C:\\a\\java.exe", []),
        )
        for what, text, expected in cases:
            with self.subTest(what):
                self.assertEqual(interpreter_lists(text), expected)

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
        blocks = demo_blocks(README.read_text(encoding="utf-8"))
        self.assertEqual(len(blocks), 2, "README.md shows no demo output")

        def listing(text):
            """The folder's names and the credentials' targets."""
            sections = re.split(r"^--- .*\n", text, flags=re.M)[1:]
            self.assertEqual(len(sections), 2, "a demo listing is not folder, then credentials")
            files, creds = (section.split("\n") for section in sections)
            return {line.strip() for line in files if line.strip()}, \
                {line.split()[-1] for line in creds if line.strip()}

        (files_before, creds_before), (files_after, creds_after) = \
            (listing(text) for _, text in blocks)
        self.assertEqual(files_before - files_after, set(LOCAL_FILE_NAMES),
                         f"the demo output's files are not those of {LOCAL_FILES_AT}")
        self.assertEqual(creds_before - creds_after, set(CREDENTIAL_TARGETS),
                         f"the demo output's credentials are not those of {CREDENTIALS_AT}")

    def test_a_held_file_leaves_the_files_after_it(self):
        problems = held_problems("README.md", unmarked(README.read_text(encoding="utf-8")),
                                 LOCAL_FILE_NAMES)
        problems += held_problems("resources/USAGE.txt.in", self.usage_text, LOCAL_FILE_NAMES)
        self.assertTrue(HELD.search(unmarked(README.read_text(encoding="utf-8"))),
                        "README.md no longer says what a reset leaves when only one file is "
                        "held ('when only ... is held, ... are already gone and ... remain')")
        self.assertEqual(problems, [], "\n".join(problems))

    def test_a_held_sentence_goes_stale_with_the_list(self):
        sentence = ("when only `{}` is held, the database and its sidecars are already gone\n"
                    "and the session file{} and every credential remain.")
        names = ["app.db", "app.db-wal", "app.db-shm", "session.json"]
        after = names + ["crash-report.json"]
        before = names[:-1] + ["cache.bin", names[-1]]
        cases = (
            ("as the list stands", sentence.format("session.json", ""), names, False),
            ("a file added after the held one", sentence.format("session.json", ""), after, True),
            ("the file named in the sentence",
             sentence.format("session.json", ", crash-report.json"), after, False),
            ("a file added before the held one", sentence.format("session.json", ""), before, True),
            ("a held file renamed", sentence.format("session_v0.json", ""), names, True),
            ("words the check cannot read",
             sentence.format("session.json", ", the crash report"), after, True),
        )
        for what, text, names, stale in cases:
            with self.subTest(what):
                problems = held_problems("README.md", unmarked(text), names)
                self.assertEqual(bool(problems), stale, problems)
                self.assertTrue(all(p.startswith("README.md:1: ") for p in problems), problems)

    def test_the_demo_listing_is_in_the_demos_order(self):
        blocks = demo_blocks(README.read_text(encoding="utf-8"))
        self.assertEqual(len(blocks), 2, "README.md shows no demo output")
        for line, listing in blocks:
            with self.subTest(line=line):
                self.assertEqual(listing, as_the_demo_shows(listing),
                                 f"README.md:{line}: the demo output is not in the order tools/demo.py "
                                 "prints it (sorted by name, not the reset's order of "
                                 f"{LOCAL_FILES_AT})")

    def test_a_listing_out_of_the_demos_order_is_caught(self):
        listing = ("--- C:\\users\\root\\AppData\\Roaming\\app\n"
                   "    b.db\n    c.json\n    a.json\n"
                   "--- Credential Manager\n    generic b.app\n    generic a.app\n")
        self.assertEqual(as_the_demo_shows(listing),
                         "--- C:\\users\\root\\AppData\\Roaming\\app\n"
                         "    a.json\n    b.db\n    c.json\n"
                         "--- Credential Manager\n    generic a.app\n    generic b.app\n")

    def test_the_footprint_table_is_the_benchmarks(self):
        problems = footprint_problems(README.read_text(encoding="utf-8"))
        self.assertEqual(problems, [], "paste bench/footprint's output whole between the "
                         "footprint markers of README.md (its rows follow the files of "
                         f"{LOCAL_FILES_AT}):\n" + "\n".join(problems))

    def test_a_stale_footprint_table_is_caught(self):
        # A paste of what the benchmark prints as it stands, each measured cell 7.
        table, notes = footprint.report(footprint.MIN_RUNS)
        table = [[cell or "7" for cell in row] for row in table]
        raw = "\n".join(["text", "<!-- footprint: begin, a paste -->", ""]
                        + footprint.markdown(table, [n or "7" for n in notes])
                        + ["", "<!-- footprint: end -->", "text"])
        count = f"exactly {len(footprint.LOCAL_FILES)}, the local files"
        runs = f"median of {footprint.MIN_RUNS} |"
        cases = (
            ("as printed, a measured number changed", raw.replace("| 7 |", "| 8 |", 1), None, []),
            ("a file added to the list", raw, footprint.LOCAL_FILES + ("crash-report.json",),
             [count]),
            ("a row renamed", raw.replace(runs, "median of 1 |", 1), None, ["median of 1"]),
            ("a row left out", re.sub(r"^\| DLLs Wine loads.*\n", "", raw, flags=re.M), None,
             ["the table's rows"]),
            ("a note left out", re.sub(r"^- Calls: .*\n", "", raw, flags=re.M), None,
             ["notes under the table"]),
            ("no markers", raw.replace("<!-- footprint: end -->", ""), None, ["no block"]),
        )
        for what, text, files, named in cases:
            with self.subTest(what), mock.patch.object(footprint, "LOCAL_FILES",
                                                       files or footprint.LOCAL_FILES):
                problems = footprint_problems(text)
                self.assertEqual(len(problems), len(named), problems)
                for words, problem in zip(named, problems):
                    self.assertIn(words, problem)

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
                                 "src/runner/options.h has it")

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
