"""The string constants of the tool's C++ headers, read as text, for the Python
that keeps copies of them (the e2e tests, the demo, the docs checks) to check
those copies against."""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LITERAL = re.compile(r'(?<![\w"])(u8|u|U|L)?"((?:[^"\\]|\\.)*)"')
ARRAY_SIZE = re.compile(r"std::array<[^,>]*,\s*(\d+)>")


def definition(text, name):
    """(the initializer, the declaration before the name) of the constant `name`
    in C++ `text`, as match objects."""
    match = re.search(r"\b" + re.escape(name) + r"\b\s*=\s*([^;]*);", text)
    declaration = re.search(r"([^;{}]*)\b" + re.escape(name) + r"\b\s*=", text)
    if not match or not declaration:
        raise ValueError(f"no definition of {name}")
    return match, declaration


def strings_in(text, name, prefix=""):
    """The string literals that define the constant `name` in C++ `text`, in order.
    Each must carry `prefix` (u, u8, ...) and a std::array must hold as many as
    its size says: a definition that cannot be read whole is an error."""
    match, declaration = definition(text, name)
    literals = LITERAL.findall(match.group(1))
    if not literals or any(found != prefix for found, _ in literals):
        raise ValueError(f"{name} is not made of {prefix}\"…\" literals")
    values = [value for _, value in literals]
    size = ARRAY_SIZE.search(declaration.group(1))
    if size and int(size.group(1)) != len(values):
        raise ValueError(f"{name} holds {size.group(1)} strings, read {len(values)}")
    return values


def strings(header, name, prefix=""):
    """strings_in for the header at `header`, a path from the project's root."""
    with open(os.path.join(ROOT, header), encoding="utf-8") as f:
        return strings_in(f.read(), name, prefix)


def line_in(text, name):
    """The line of C++ `text` where the constant `name` is defined."""
    return text.count("\n", 0, definition(text, name)[0].start()) + 1


def place(header, name):
    """The definition of `name` as "header:line", the line to change, for a check
    that finds a copy of it stale to name."""
    with open(os.path.join(ROOT, header), encoding="utf-8") as f:
        return f"{header}:{line_in(f.read(), name)}"


def local_file_names():
    return tuple(strings("src/reset/reset.h", "LOCAL_FILE_NAMES", "u"))


def local_file_names_place():
    """Where LOCAL_FILE_NAMES is defined, for the messages of the checks of its copies."""
    return f"{place('src/reset/reset.h', 'LOCAL_FILE_NAMES')} (LOCAL_FILE_NAMES)"


def credential_accounts():
    return tuple(strings("src/credentials/credentials.h", "CREDENTIAL_ACCOUNTS"))


def app_identifier():
    return strings("src/app_dir/app_dir.h", "APP_IDENTIFIER", "u")[0]


def tool_line(name):
    """A line or prefix of src/tool_lines/tool_lines.h, adjacent literals joined."""
    return "".join(strings("src/tool_lines/tool_lines.h", name))
