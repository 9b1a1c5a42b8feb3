#!/usr/bin/env python3
"""The project's run-time loads, read from its C++ sources (standard library only).

Every LoadLibrary*, GetProcAddress and GetModuleHandle* call under src/ is in
the helper (src/win32/module_function.h), whose calls name the DLL and the
function as literals, or is one of EXCEPTIONS below. load_sites() reads the
DLL!function pairs a source loads through the helper; checked_link.py holds
those of the sources linked into an exe to the exe's `@runtime` lines.
  runtime_loads.py SOURCE_DIR [STAMP]
checks the tree: a call outside the helper and the exceptions, a helper call
whose names are not literals, and an exception that no longer exists each fail,
named by file and line. STAMP is written when the tree passes, and removed
when it fails (for the build).
"""

import contextlib
import os
import re
import sys
from collections import namedtuple

HELPER = "src/win32/module_function.h"
HELPER_CALLS = ("system32_function", "loaded_function", "function_of")
# The helper's calls that take the DLL's name itself as a literal; function_of
# takes a module that an exception found, its DLL a literal in that expression.
NAMED_DLL_CALLS = ("system32_function", "loaded_function")
LOADER_CALL = re.compile(r"\b(?:LoadLibrary\w*|GetProcAddress\w*|GetModuleHandle\w*)\b")

Exception = namedtuple("Exception", "file function call")

# Calls that cannot go through the helper unchanged, by file, function (as its
# definition names it) and call. Each must still exist.
EXCEPTIONS = (
    # kernel32 by its narrow name: its SetThreadDescription goes through function_of.
    Exception("src/bin/factory_reset/main.cpp", "start_up", "GetModuleHandleA"),
    # A module by a name SystemMessageApi's caller gives (ntdll's messages), never loaded.
    Exception("src/os_file/os_file_win.cpp", "WindowsOsFileApi::module_handle", "GetModuleHandleW"),
    # The module a return address lies in, for the backtrace; no name at all.
    Exception("src/failure_report/process_win.cpp", "WindowsProcess::stack_backtrace", "GetModuleHandleExW"),
)

LITERAL = re.compile(r'(?P<prefix>u8|[LuU])?"(?P<text>(?:[^"\\\n]|\\.)*)"')
IDENTIFIER_START = re.compile(r"[A-Za-z_]")
NUMBER = re.compile(r"\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*")
LITERAL_PREFIX = re.compile(r"(?:u8|[LuU])(?=[\"'])")
RAW_STRING = re.compile(r'(?:u8|[LuU])?R"(?P<delimiter>[^()\\\s"]{0,16})\(')


def blanked(text):
    """(code, bare): `text` with comments blanked, and with literals' contents
    blanked too; every offset and line stays where it was."""
    code, bare = list(text), list(text)

    def blank(start, end, *targets):
        for target in targets:
            for i in range(start, end):
                if target[i] != "\n":
                    target[i] = " "

    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end, code, bare)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end, code, bare)
            i = end
        elif IDENTIFIER_START.match(c):
            raw = RAW_STRING.match(text, i)
            if raw:
                close = text.find(")" + raw.group("delimiter") + '"', raw.end())
                end = n if close < 0 else close + len(raw.group("delimiter")) + 2
                blank(raw.end(), end - len(raw.group("delimiter")) - 2, bare)
                i = end
                continue
            literal = LITERAL_PREFIX.match(text, i)
            if literal:
                i = literal.end()
                continue
            while i < n and (text[i].isalnum() or text[i] == "_"):
                i += 1
        elif NUMBER.match(text, i):
            i = NUMBER.match(text, i).end()
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, min(j, n), bare)
            i = j + 1
        else:
            i += 1
    return "".join(code), "".join(bare)


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def closing(bare, start, opening, closing_char):
    """The offset just past the bracket that closes the one at `start`."""
    depth = 0
    for i in range(start, len(bare)):
        if bare[i] == opening:
            depth += 1
        elif bare[i] == closing_char:
            depth -= 1
            if depth == 0:
                return i + 1
    return None


def top_level_split(bare, start, end):
    """[(start, end)] of the comma-separated arguments between `start` and `end`."""
    parts, depth, at = [], 0, start
    for i in range(start, end):
        if bare[i] in "([{":
            depth += 1
        elif bare[i] in ")]}":
            depth -= 1
        elif bare[i] == "," and depth == 0:
            parts.append((at, i))
            at = i + 1
    parts.append((at, end))
    return parts


def load_sites(path, text):
    """([(line, DLL, function)], [(line, problem)]) of the helper's calls in a source."""
    code, bare = blanked(text)
    sites, problems = [], []
    for match in re.finditer(r"\b(?:" + "|".join(HELPER_CALLS) + r")\b", bare):
        helper, line = match.group(), line_of(bare, match.start())
        at = match.end()
        while at < len(bare) and bare[at].isspace():
            at += 1
        if at < len(bare) and bare[at] == "<":
            at = closing(bare, at, "<", ">") or len(bare)
            while at < len(bare) and bare[at].isspace():
                at += 1
        end = closing(bare, at, "(", ")") if at < len(bare) and bare[at] == "(" else None
        arguments = top_level_split(bare, at + 1, end - 1) if end else []
        texts = [code[a:b].strip() for a, b in arguments]
        literals = [LITERAL.findall(t) for t in texts]
        if not end:
            problems.append((line, f"{helper} is named but not called, where the link cannot read its names"))
            continue
        if len(texts) != 2 or not LITERAL.fullmatch(texts[1]) or literals[1][0][0]:
            problems.append((line, f"{helper} is called with the function's name as a narrow literal "
                                   "written in the call, where the link reads it"))
            continue
        if helper in NAMED_DLL_CALLS:
            dll = LITERAL.fullmatch(texts[0])
            if not dll or dll.group("prefix") != "L":
                problems.append((line, f"{helper} is called with the DLL's name as a wide literal "
                                       "written in the call, where the link reads it"))
                continue
            dll = dll.group("text")
        else:
            if len(literals[0]) != 1:
                problems.append((line, f"{helper}'s module is found by a call that names its DLL "
                                       "by one literal, where the link reads it"))
                continue
            dll = literals[0][0][1]
        sites.append((line, dll, literals[1][0][1]))
    return sites, problems


def definitions(bare, function):
    """[(first offset, end offset)] of each definition of `function` in a source."""
    name = r"\s*::\s*".join(re.escape(part) for part in function.split("::"))
    spans = []
    for match in re.finditer(r"(?<![\w:])" + name + r"\s*(?=\()", bare):
        after = closing(bare, match.end(), "(", ")")
        if after is None:
            continue
        # Between the parameters and the body: qualifiers and a trailing return type only.
        head = re.compile(r"[\s\w:<>*&,]|->").match
        at = after
        while at < len(bare) and bare[at] != "{" and head(bare, at):
            at += 2 if bare.startswith("->", at) else 1
        if at < len(bare) and bare[at] == "{":
            spans.append((match.start(), closing(bare, at, "{", "}") or len(bare)))
    return spans


def stray_calls(path, text, exceptions=EXCEPTIONS):
    """[(line, call)] of loader calls in a source outside its exceptions."""
    _, bare = blanked(text)
    allowed = [(span, e.call) for e in exceptions if e.file == path for span in definitions(bare, e.function)]
    return [(line_of(bare, m.start()), m.group()) for m in LOADER_CALL.finditer(bare)
            if not any(start <= m.start() < end and call == m.group() for (start, end), call in allowed)]


def gone_exceptions(read, exceptions=EXCEPTIONS):
    """[(exception, why)] of exceptions that no longer hold: `read(path)` gives
    a source's text, or None when there is no such file."""
    gone = []
    for e in exceptions:
        text = read(e.file)
        if text is None:
            gone.append((e, f"{e.file}: no such file"))
            continue
        _, bare = blanked(text)
        spans = definitions(bare, e.function)
        if not spans:
            gone.append((e, f"{e.file}: defines no {e.function}"))
        elif not any(m.group() == e.call
                     for start, end in spans for m in LOADER_CALL.finditer(bare, start, end)):
            gone.append((e, f"{e.file}:{line_of(bare, spans[0][0])}: {e.function} no longer calls {e.call}"))
    return gone


def entry_line(e):
    """The line of `e` in EXCEPTIONS, for a message that names it."""
    with open(__file__, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if f'"{e.file}"' in line and f'"{e.function}"' in line:
                return number
    return 0


def tree_sources(source_dir):
    """The C++ sources under src/, as paths from `source_dir` with `/`."""
    found = []
    for folder, _, files in os.walk(os.path.join(source_dir, "src")):
        for name in files:
            if name.endswith((".cpp", ".h")):
                found.append(os.path.relpath(os.path.join(folder, name), source_dir).replace(os.sep, "/"))
    return sorted(found)


def check_tree(source_dir, exceptions=EXCEPTIONS):
    """The lines of the tree's failures; none when it passes."""
    here = "tools/" + os.path.basename(__file__)

    def read(path):
        try:
            with open(os.path.join(source_dir, path), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    lines = []
    for path in tree_sources(source_dir):
        if path == HELPER:
            continue
        text = read(path)
        for line, call in stray_calls(path, text, exceptions):
            lines.append(f"{path}:{line}: {call} is called outside {HELPER}: load through its "
                         f"system32_function or loaded_function, or list the call in {here}")
        sites, problems = load_sites(path, text)
        for line, problem in problems:
            lines.append(f"{path}:{line}: {problem}")
        if path.endswith(".h"):
            for line, _, _ in sites:
                lines.append(f"{path}:{line}: the helper is called from a header: call it from a .cpp file, "
                             "where the link finds which exe loads it")
    for e, why in gone_exceptions(read, exceptions):
        lines.append(f"{why}: remove its exception at {here}:{entry_line(e)}")
    return lines


def main(argv):
    if len(argv) not in (2, 3):
        print(f"usage: {argv[0]} SOURCE_DIR [STAMP]", file=sys.stderr)
        return 2
    failures = check_tree(argv[1])
    for line in failures:
        print(line, file=sys.stderr)
    if len(argv) == 3:
        if failures:
            # So that the next build checks again.
            with contextlib.suppress(FileNotFoundError):
                os.remove(argv[2])
        else:
            with open(argv[2], "w", encoding="utf-8"):
                pass
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
