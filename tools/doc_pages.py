"""The doc pages, listed once for every check that reads them (scripts/check-readme,
tests/docs/test_docs.py), and the marks that tie their sections to USAGE.txt."""

import re

# Every page a reader opens, by its path from the top of the tree. A page added here
# is rendered and its links followed by scripts/check-readme, and its lists, counts and
# held sentences are checked by docs_agree.
PAGES = (
    "README.md",
    "docs/using.md",
    "docs/calling.md",
    "docs/releasing.md",
    "bench/README.md",
    "CHANGELOG.md",
    "HACKING.md",
)

# What the build turns into the archive's USAGE.txt (cmake/package.cmake).
USAGE_TEMPLATE = "resources/USAGE.txt.in"

# The line right under a heading that makes its section, up to the next heading of any
# level, one that USAGE.txt says sentence for sentence.
IN_USAGE = re.compile(r"^<!-- in USAGE\.txt\b.*-->\s*$")

# The line right before a block of such a section that USAGE.txt leaves out.
NOT_IN_USAGE = re.compile(r"^<!-- not in USAGE\.txt\b.*-->\s*$")
