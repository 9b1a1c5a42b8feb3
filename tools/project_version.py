"""The version that project() in the top-level CMakeLists.txt names: its one place,
read by the scripts that run outside the build."""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROJECT_VERSION = re.compile(r"^project\(\s*factory_reset\s+VERSION\s+(\d+\.\d+\.\d+)\b", re.M)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        match = PROJECT_VERSION.search(f.read())
    if not match:
        raise ValueError("no version in project() in CMakeLists.txt")
    return match.group(1)
