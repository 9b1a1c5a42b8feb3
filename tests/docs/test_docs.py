"""The doc pages (PAGES in tools/doc_pages.py) and USAGE.txt, what support staff have,
against each other and against the sources. USAGE.txt says what the sections of the pages
marked for it say, sentence for sentence, both ways. Every page and USAGE.txt name the
tool's targets and the runner's interpreters as the sources define them, and no text counts
the targets: a new file changes the lists, never the prose around them. The checks that read
one page name it: the demo output in README.md is what tools/demo.py prints, the footprint
block in bench/README.md what bench/footprint prints but for the numbers a run measures, and
docs/calling.md shows the runner's usage. Every failure names the file and the line."""

import ast
import bisect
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

sys.path.insert(0, os.fspath(ROOT / "tools"))
sys.path.insert(0, os.fspath(ROOT / "bench"))

import demo  # noqa: E402
import footprint  # noqa: E402
from cpp_constants import (app_identifier, credential_accounts, local_file_names,  # noqa: E402
                           local_file_names_place, place, strings, tool_line)
from doc_pages import IN_USAGE, NOT_IN_USAGE, PAGES, USAGE_TEMPLATE  # noqa: E402

USAGE = ROOT / USAGE_TEMPLATE

# The pages that the checks of one page read.
TARGETS_PAGE = "docs/using.md"  # What it does: the targets in their order
INTERPRETERS_PAGE = "docs/calling.md"  # An app run by an interpreter
HELD_PAGE = "docs/calling.md"  # The app holds its own files
TOOL_LINES_PAGES = ("README.md", "docs/using.md")  # the tool's lines, as its user reads them
DEMO_PAGE = "README.md"  # Try it on Debian
FOOTPRINT_PAGE = "bench/README.md"  # Footprint
RUNNER_USAGE_PAGE = "docs/calling.md"  # The command line


def page_text(name):
    return (ROOT / name).read_text(encoding="utf-8")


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
    """(line, kind, lines) for each block of USAGE.txt between blank lines, LINE its first
    line counted from 1: heading, sample (indented: a command, an output line or a table
    row) or prose."""
    lines = text.split("\n")
    number = 0
    while number < len(lines):
        if not lines[number].strip():
            number += 1
            continue
        end = number
        while end < len(lines) and lines[end].strip():
            end += 1
        block = lines[number:end]
        if len(block) == 2 and set(block[1]) == {"-"}:
            yield number + 1, "heading", block
        elif block[0].startswith(" "):
            yield number + 1, "sample", block
        else:
            yield number + 1, "prose", block
        number = end


FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}#{1,6}(?:\s|$)")
LIST_ITEM = re.compile(r"^ {0,3}(?:[-*+]|\d+[.)])\s+")


def starts_a_block(line):
    return bool(FENCE.match(line) or HEADING.match(line) or LIST_ITEM.match(line)
                or line.lstrip().startswith(("|", "<!--")))


def markdown_blocks(text):
    """(line, kind, lines) of each block of a page, LINE its first line counted from 1:
    heading, comment, fence (the lines inside it), table, item (a list item and the lines
    that continue it) or paragraph."""
    lines = text.split("\n")
    blocks = []
    number = 0
    while number < len(lines):
        line = lines[number]
        if not line.strip():
            number += 1
            continue
        fence = FENCE.match(line)
        if fence:
            mark, length = re.escape(fence.group(1)[0]), len(fence.group(1))
            closing = re.compile(rf"^ {{0,3}}{mark}{{{length},}}\s*$")
            end = number + 1
            while end < len(lines) and not closing.match(lines[end]):
                end += 1
            blocks.append((number + 1, "fence", lines[number + 1:end]))
            number = end + 1
            continue
        if HEADING.match(line) or line.lstrip().startswith("<!--"):
            blocks.append((number + 1, "heading" if HEADING.match(line) else "comment", [line]))
            number += 1
            continue
        table = line.lstrip().startswith("|")
        end = number + 1
        while end < len(lines) and lines[end].strip() and \
                (lines[end].lstrip().startswith("|") if table else not starts_a_block(lines[end])):
            end += 1
        kind = "table" if table else "item" if LIST_ITEM.match(line) else "paragraph"
        blocks.append((number + 1, kind, lines[number:end]))
        number = end
    return blocks


def support_blocks(name, text):
    """The blocks of the sections of page NAME (TEXT) marked for USAGE.txt, and what is
    wrong with its marks."""
    kept, problems = [], []
    marked = leave_out = False
    previous = None
    for block in markdown_blocks(text):
        line, kind, lines = block
        if kind == "heading":
            marked = False
        elif kind == "comment" and IN_USAGE.match(lines[0]):
            if previous is None or previous[1] != "heading" or previous[0] != line - 1:
                problems.append(f"{name}:{line}: a mark for USAGE.txt must stand on the line right "
                                "under the heading of its section")
            marked = True
        elif kind == "comment" and NOT_IN_USAGE.match(lines[0]):
            if not marked:
                problems.append(f"{name}:{line}: leaves out a block of a section that is not "
                                "marked for USAGE.txt")
            leave_out = True
        elif marked and kind != "comment":
            if not leave_out:
                kept.append(block)
            leave_out = False
        previous = block
    return kept, problems


SEPARATOR_ROW = re.compile(r"^\s*\|?[\s:|-]+\|?\s*$")


def sentences(first, text):
    """(line, sentence) of each sentence of TEXT, Markdown whose first line is FIRST,
    as a reader sees it; a list item's marker is not part of its first sentence."""
    starts, joined = [], ""
    for line in unmarked(text).split("\n"):
        starts.append(len(joined))
        joined += " ".join(line.split()) + " "
    found, begin = [], 0
    for end in re.finditer(r"(?<=[.!?])\s+(?=[A-Z\"])", joined):
        found.append((begin, joined[begin:end.start()]))
        begin = end.end()
    found.append((begin, joined[begin:]))
    return [(first + bisect.bisect_right(starts, at) - 1, LIST_ITEM.sub("", said.strip(), count=1))
            for at, said in found if said.strip()]


def said_in_blocks(blocks):
    """(line, text) of each sentence, table cell (the header row aside) and code line of
    BLOCKS, as a reader sees it."""
    said = []
    for first, kind, lines in blocks:
        if kind == "fence":
            said += [(first + 1 + i, " ".join(line.split()).replace("`", ""))
                     for i, line in enumerate(lines) if line.strip()]
        elif kind == "table":
            for i, row in enumerate(lines[1:], 1):
                if not SEPARATOR_ROW.match(row):
                    for cell in row.strip().strip("|").split("|"):
                        said += sentences(first + i, cell)
        elif kind in ("item", "paragraph"):
            said += sentences(first, "\n".join(lines))
    return said


def usage_problems(usage_text, pages):
    """How USAGE_TEXT and the marked sections of PAGES ({name: text}) differ: a block of
    USAGE.txt that no marked section says (its line in USAGE.txt), a sentence of a marked
    section that USAGE.txt does not say (its page and line), and a misplaced mark."""
    problems, support = [], {}
    for name, text in pages.items():
        blocks, marks = support_blocks(name, text)
        problems += marks
        support[name] = " ".join(" ".join(plain("\n".join(lines)).split()) if kind != "fence" else
                                 " ".join(" ".join(line.split()) for line in lines).replace("`", "")
                                 for _, kind, lines in blocks)
    for line, kind, lines in list(usage_blocks(usage_text))[1:]:  # after the title
        if kind == "heading":
            continue
        if kind == "prose":
            pieces = [(line, " ".join(" ".join(lines).split()))]
        else:
            pieces = [(line + i, cell.replace("`", "")) for i, row in enumerate(lines)
                      for cell in re.split(r"\s{2,}", row.strip())]
        problems += [f"{USAGE_TEMPLATE}:{number}: no section marked for USAGE.txt on the pages "
                     f"says: {piece!r}" for number, piece in pieces
                     if not any(piece in text for text in support.values())]
    flat = " ".join(usage_text.replace("`", "").split())
    for name, text in pages.items():
        blocks, _ = support_blocks(name, text)
        problems += [f"{name}:{line}: in a section marked for USAGE.txt, which does not say: "
                     f"{said!r}" for line, said in said_in_blocks(blocks) if said not in flat]
    return problems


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
    """(line, text) of the before and after listings of the demo output in RAW, a page."""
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


# The copy of bench/footprint's output, pasted whole between the markers.
FOOTPRINT = re.compile(r"^<!-- footprint: begin\b.*?-->\n(.*?)^<!-- footprint: end -->",
                       re.S | re.M)


def footprint_problems(raw, name=FOOTPRINT_PAGE):
    """How the block between the footprint markers of RAW (the page NAME) differs from
    what bench/footprint prints, measured cells and notes aside."""
    block = FOOTPRINT.search(raw)
    if not block:
        return [f"{name}:1: no block between <!-- footprint: begin --> and "
                "<!-- footprint: end -->"]
    first = raw.count("\n", 0, block.start(1)) + 1
    lines = [(first + i, line) for i, line in enumerate(block.group(1).split("\n")) if line.strip()]
    table = [(n, [c.strip() for c in line.strip().strip("|").split("|")])
             for n, line in lines if line.startswith("|")]
    notes = [(n, line[2:]) for n, line in lines if line.startswith("- ")]
    other = [f"{name}:{n}: {line[:40]!r} is not bench/footprint's output"
             for n, line in lines if not line.startswith(("|", "- "))]
    expected_table, expected_notes = footprint.report(footprint.MIN_RUNS)
    header = expected_table[0]
    problems = other

    def compare(number, cells, row):
        if len(cells) != len(row):
            return [f"{name}:{number}: {len(cells)} cells, bench/footprint prints {len(row)}"]
        return [f"{name}:{number}: {row[0]!r}, {column!r}: reads {cell!r}, "
                f"bench/footprint prints {fixed!r}"
                for column, cell, fixed in zip(header, cells, row)
                if fixed is not None and cell != fixed]

    for (number, cells), row in zip(table[:2], expected_table[:2]):
        problems += compare(number, cells, row)
    names, expected = [cells[0] for _, cells in table[2:]], [row[0] for row in expected_table[2:]]
    if names != expected:
        missing = [n for n in expected if n not in names]
        extra = [n for n in names if n not in expected]
        problems.append(f"{name}:{first}: the table's rows are not bench/footprint's: missing "
                        f"{missing}, not its {extra}"
                        + ("" if missing or extra else ", in another order"))
    rows = {row[0]: row for row in expected_table[2:]}
    for number, cells in table[2:]:
        if cells[0] in rows:
            problems += compare(number, cells, rows[cells[0]])
    if len(notes) != len(expected_notes):
        problems.append(f"{name}:{first}: {len(notes)} notes under the table, "
                        f"bench/footprint prints {len(expected_notes)}")
    problems += [f"{name}:{number}: a note reads {note[:40]!r}..., bench/footprint prints "
                 f"{fixed[:40]!r}..." for (number, note), fixed in zip(notes, expected_notes)
                 if fixed is not None and note != fixed]
    return problems


class DocsTest(unittest.TestCase):
    def setUp(self):
        self.pages = {name: page_text(name) for name in PAGES}
        self.usage_text = USAGE.read_text(encoding="utf-8")
        # Every page and USAGE.txt, as the checks that read any of them take them.
        self.docs = {**{name: unmarked(text) for name, text in self.pages.items()},
                     USAGE_TEMPLATE: self.usage_text}

    def test_usage_and_the_marked_sections_say_the_same(self):
        problems = usage_problems(self.usage_text, self.pages)
        self.assertEqual(problems, [], "USAGE.txt says what the sections marked '<!-- in "
                         "USAGE.txt -->' say, in their words (HACKING.md, The docs and their "
                         "checks):\n" + "\n".join(problems))

    def test_usage_and_a_marked_section_that_differ_are_caught(self):
        usage = ("factory_reset @PROJECT_VERSION@\n\nWhat it does\n------------\n\n"
                 "It deletes the files. A rerun is safe.\n\n  0    done\n")
        page = ("# Using\n\nFor users.\n\n## What it does\n<!-- in USAGE.txt -->\n\n"
                "It deletes the **files**. A [rerun](#x) is safe.\n\n| status | meaning |\n"
                "|---|---|\n| 0 | done |\n\n## Other\n\nNot for support.\n")
        cases = (
            ("the same words", usage, page, []),
            ("a sentence the page lacks", usage.replace("safe.", "safe. Call us."), page,
             [f"{USAGE_TEMPLATE}:6: "]),
            ("a sentence USAGE.txt lacks", usage, page.replace("safe.", "safe. Call us."),
             ["using.md:8: "]),
            ("a table cell USAGE.txt lacks", usage, page.replace("| done |", "| done, or not |"),
             ["using.md:12: "]),
            ("a section left unmarked", usage, page.replace("<!-- in USAGE.txt -->\n", ""),
             [f"{USAGE_TEMPLATE}:6: ", f"{USAGE_TEMPLATE}:8: ", f"{USAGE_TEMPLATE}:8: "]),
            ("a block left out", usage,
             page.replace("\n| status", "\n<!-- not in USAGE.txt -->\n| status"),
             [f"{USAGE_TEMPLATE}:8: ", f"{USAGE_TEMPLATE}:8: "]),
            ("a mark away from its heading", usage,
             page.replace("<!-- in USAGE.txt -->\n\n", "\n<!-- in USAGE.txt -->\n"),
             ["using.md:7: "]),
            ("an unmarked section's sentence", usage + "\nNot for support.\n", page,
             [f"{USAGE_TEMPLATE}:10: "]),
        )
        for what, usage_text, page_text_, named in cases:
            with self.subTest(what):
                problems = usage_problems(usage_text, {"using.md": page_text_})
                self.assertEqual([p[:len(w)] for p, w in zip(problems, named)], named, problems)
                self.assertEqual(len(problems), len(named), problems)

    def test_every_list_of_targets_is_the_tools(self):
        stale = []
        for doc_name, doc in self.docs.items():
            for names, expected in ((LOCAL_FILE_NAMES, LOCAL_FILES_AT),
                                    (CREDENTIAL_TARGETS, CREDENTIALS_AT)):
                runs = name_runs(doc, names)
                if doc_name in (TARGETS_PAGE, USAGE_TEMPLATE):
                    with self.subTest(doc=doc_name, names=expected):
                        self.assertTrue(runs, f"{doc_name}:1: never lists the targets of "
                                        f"{expected} (under What it does)")
                stale += [f"{doc_name}:{line}: {', '.join(run)} (not the list of {expected})"
                          for line, run in runs if run != list(names)]
        self.assertEqual(stale, [], "stale lists:\n" + "\n".join(stale))

    def test_the_interpreters_are_the_runners(self):
        stale = []
        for doc_name, doc in self.docs.items():
            lists = interpreter_lists(doc)
            if doc_name == INTERPRETERS_PAGE:
                self.assertTrue(lists, f"{doc_name}:1: never lists the interpreters of "
                                f"{INTERPRETERS_AT} (under An app run by an interpreter)")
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
        found = [f"{name}:{line}: {words!r}" for name, doc in self.docs.items()
                 for line, words in counts_in(doc)]
        for path, number, text in sources_prose():
            found += [f"{path}:{number + line - 1}: {words!r}" for line, words in counts_in(text)]
        self.assertEqual(found, [], "name the list instead of counting it:\n" + "\n".join(found))

    def test_usage_is_plain_ascii(self):
        lines = [f"{USAGE_TEMPLATE}:{number}: {line!r}"
                 for number, line in enumerate(self.usage_text.split("\n"), 1)
                 if not line.isascii()]
        self.assertEqual(lines, [], "USAGE.txt must show right in any editor:\n" + "\n".join(lines))

    def demo_outputs(self):
        """{page: its before and after listings} for each page that shows the demo's output,
        which DEMO_PAGE must."""
        shown = {name: demo_blocks(text) for name, text in self.pages.items()}
        shown = {name: blocks for name, blocks in shown.items() if blocks}
        self.assertIn(DEMO_PAGE, shown, f"{DEMO_PAGE}:1: shows no demo output (under Try it on "
                      "Debian)")
        for name, blocks in shown.items():
            self.assertEqual(len(blocks), 2, f"{name}:{blocks[0][0]}: a demo output is not a "
                             "before and an after listing")
        return shown

    def test_the_demo_output_removes_exactly_the_targets(self):
        def listing(name, line, text):
            """The folder's names and the credentials' targets."""
            sections = re.split(r"^--- .*\n", text, flags=re.M)[1:]
            self.assertEqual(len(sections), 2,
                             f"{name}:{line}: a demo listing is not folder, then credentials")
            files, creds = (section.split("\n") for section in sections)
            return {line.strip() for line in files if line.strip()}, \
                {line.split()[-1] for line in creds if line.strip()}

        for name, blocks in self.demo_outputs().items():
            with self.subTest(page=name):
                (files_before, creds_before), (files_after, creds_after) = \
                    (listing(name, line, text) for line, text in blocks)
                self.assertEqual(files_before - files_after, set(LOCAL_FILE_NAMES),
                                 f"{name}:{blocks[0][0]}: the demo output's files are not those "
                                 f"of {LOCAL_FILES_AT}")
                self.assertEqual(creds_before - creds_after, set(CREDENTIAL_TARGETS),
                                 f"{name}:{blocks[0][0]}: the demo output's credentials are not "
                                 f"those of {CREDENTIALS_AT}")

    def test_a_held_file_leaves_the_files_after_it(self):
        problems = [problem for name, doc in self.docs.items()
                    for problem in held_problems(name, doc, LOCAL_FILE_NAMES)]
        self.assertTrue(HELD.search(self.docs[HELD_PAGE]),
                        f"{HELD_PAGE}:1: no longer says what a reset leaves when only one file "
                        "is held ('when only ... is held, ... are already gone and ... remain', "
                        "under The app holds its own files)")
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
        for name, blocks in self.demo_outputs().items():
            for line, listing in blocks:
                with self.subTest(page=name, line=line):
                    self.assertEqual(listing, as_the_demo_shows(listing),
                                     f"{name}:{line}: the demo output is not in the order "
                                     "tools/demo.py prints it (sorted by name, not the reset's "
                                     f"order of {LOCAL_FILES_AT})")

    def test_a_listing_out_of_the_demos_order_is_caught(self):
        listing = ("--- C:\\users\\root\\AppData\\Roaming\\app\n"
                   "    b.db\n    c.json\n    a.json\n"
                   "--- Credential Manager\n    generic b.app\n    generic a.app\n")
        self.assertEqual(as_the_demo_shows(listing),
                         "--- C:\\users\\root\\AppData\\Roaming\\app\n"
                         "    a.json\n    b.db\n    c.json\n"
                         "--- Credential Manager\n    generic a.app\n    generic b.app\n")

    def test_the_footprint_table_is_the_benchmarks(self):
        shown = [name for name, text in self.pages.items() if FOOTPRINT.search(text)]
        problems = [] if FOOTPRINT_PAGE in shown else footprint_problems("", FOOTPRINT_PAGE)
        for name in shown:
            problems += footprint_problems(self.pages[name], name)
        self.assertEqual(problems, [], "paste bench/footprint's output whole between the "
                         f"footprint markers of {FOOTPRINT_PAGE} (its rows follow the files of "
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
        shown = {name: [] for name in (*PAGES, USAGE_TEMPLATE)}
        for name, text in self.pages.items():
            lines = text.split("\n")
            fence = None
            for number, line in enumerate(lines):
                if line.startswith("```"):
                    fence = number if fence is None else None
                elif fence == number - 1 and RUNNER_USAGE_START.match(line):
                    end = lines.index("```", number)
                    shown[name].append((number + 1, "\n".join(lines[number:end]) + "\n"))
        for number, kind, lines in usage_blocks(self.usage_text):
            if kind == "sample" and RUNNER_USAGE_START.match(lines[0][2:]):
                shown[USAGE_TEMPLATE].append((number, "\n".join(line[2:] for line in lines) + "\n"))
        for name, blocks in shown.items():
            with self.subTest(doc=name):
                once = name in (RUNNER_USAGE_PAGE, USAGE_TEMPLATE)
                self.assertEqual([block for _, block in blocks], [RUNNER_USAGE] if once else
                                 [RUNNER_USAGE] * len(blocks),
                                 f"{name}:{blocks[0][0] if blocks else 1}: must show the "
                                 f"runner's usage {'once' if once else 'as it prints it'}, as "
                                 "USAGE_TEXT in src/runner/options.h has it")

    def test_every_line_of_the_tool_is_explained(self):
        users = " ".join(plain(self.pages[name]) for name in TOOL_LINES_PAGES)
        usage = " ".join(self.usage_text.split())
        for names, doc in ((TOOL_LINES_PAGES, users), ((USAGE_TEMPLATE,), usage)):
            for line in TOOL_LINES:
                with self.subTest(doc=names, line=line):
                    self.assertTrue(line.strip() in doc, f"{', '.join(n + ':1' for n in names)}: "
                                    f"{'none' if len(names) > 1 else 'it'} shows {line!r}")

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
