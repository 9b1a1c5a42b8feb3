"""The import lists and the link that holds each shipped exe to its list
(tools/import_list.py, tools/checked_link.py): which imports a list allows on
each Debian release, how a refused import and a throw point that defines a
hooked one again are explained from the link map, that an exe the check
cannot read is removed, and that the list's `@runtime` lines and the helper's
calls in the sources linked into the exe agree both ways."""

import contextlib
import glob
import io
import os
import sys
import tempfile
import unittest
from unittest import mock

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
IMPORT_LISTS = os.path.join(TOOLS, "..", "imports")
sys.path.insert(0, TOOLS)

import checked_link  # noqa: E402
import import_list  # noqa: E402
import link_map  # noqa: E402

LIST = """\
# a comment
KERNEL32.dll!DeleteFileW

msvcrt.dll!malloc
msvcrt.dll!__p__commode  trixie
msvcrt.dll!_commode  bookworm
"""

# GNU ld's layout: a long member name stands alone with its reference on the
# next line; a short one has it on the same line. Symbols are demangled.
GCC = "/usr/lib/gcc/x86_64-w64-mingw32/12-posix"
MAP = f"""\
Archive member included to satisfy reference by file (symbol)

{GCC}/libstdc++.a(functional.o)
                              CMakeFiles/probe.dir/probe.cpp.obj (std::__throw_bad_function_call())
{GCC}/libstdc++.a(eh_throw.o)
                              {GCC}/libstdc++.a(functional.o) (__cxa_throw)
libeh.a(unwind-seh.o)         {GCC}/libstdc++.a(eh_throw.o) (_Unwind_RaiseException)
/usr/x86_64-w64-mingw32/lib/libkernel32.a(libkernel32s01152.o)
                              libeh.a(unwind-seh.o) (__imp_RaiseException)
/usr/x86_64-w64-mingw32/lib/libkernel32.a(libkernel32s00188.o)
                              CMakeFiles/probe.dir/probe.cpp.obj (__imp_GetProcessTimes)
{GCC}/libstdc++.a(functexcept.o)
                              CMakeFiles/probe.dir/probe.cpp.obj (std::__throw_invalid_argument(char const*))

Discarded input sections

 .text          0x0000000000000000        0x0 CMakeFiles/probe.dir/probe.cpp.obj
"""

# What the linker writes when a library member defines a hooked throw point again.
DUPLICATES = f"""\
/usr/bin/x86_64-w64-mingw32-ld: {GCC}/libstdc++.a(functexcept.o):(.text.unlikely._ZSt17__throw_bad_allocv+0x0): multiple definition of `std::__throw_bad_alloc()'; CMakeFiles/factory_reset_hooks.dir/src/failure_report/library_hooks_win.cpp.obj:library_hooks_win.cpp:(.text.unlikely._ZSt17__throw_bad_allocv+0x0): first defined here
/usr/bin/x86_64-w64-mingw32-ld: {GCC}/libstdc++.a(functexcept.o):(.text.unlikely._ZSt20__throw_length_errorPKc+0x0): multiple definition of `std::__throw_length_error(char const*)'; CMakeFiles/factory_reset_hooks.dir/src/failure_report/library_hooks_win.cpp.obj:library_hooks_win.cpp:(.text.unlikely._ZSt20__throw_length_errorPKc+0x0): first defined here
collect2: error: ld returned 1 exit status
"""


class ListTests(unittest.TestCase):

    def test_a_line_marked_with_a_release_holds_on_that_release_only(self):
        entries = import_list.read_list(LIST)
        imported = {"KERNEL32.dll": ["DeleteFileW"], "msvcrt.dll": ["malloc", "__p__commode", "_commode"]}
        for release, refused in (("trixie", [("msvcrt.dll", "_commode")]),
                                 ("bookworm", [("msvcrt.dll", "__p__commode")]),
                                 ("forky", [("msvcrt.dll", "__p__commode"), ("msvcrt.dll", "_commode")])):
            with self.subTest(release=release):
                self.assertEqual(import_list.unlisted(imported, import_list.allowed(entries, release)),
                                 refused)

    def test_the_dll_is_matched_in_any_case_and_the_function_exactly(self):
        allowed = import_list.allowed(import_list.read_list(LIST), "bookworm")
        self.assertEqual(import_list.unlisted({"kernel32.dll": ["DeleteFileW", "deletefilew"]}, allowed),
                         [("kernel32.dll", "deletefilew")])

    def test_a_listed_line_the_exe_does_not_import_is_named_by_its_line(self):
        entries = import_list.read_list(LIST)
        self.assertEqual(import_list.unimported({"KERNEL32.dll": ["DeleteFileW"],
                                                 "msvcrt.dll": ["malloc", "_commode"]}, entries, "trixie"),
                         [(5, "msvcrt.dll", "__p__commode")])

    def test_a_line_that_is_not_an_import_of_a_linkable_dll_is_refused_with_its_place(self):
        for line, says in (("KERNEL32.dll DeleteFileW", "not DLL!function"),
                           ("KERNEL32.dll!DeleteFileW Trixie", "not DLL!function"),
                           ("SHELL32.dll!SHGetKnownFolderPath", "SHELL32.dll is not one of"),
                           ("KERNEL32.dll!CloseHandle\nkernel32.dll!CloseHandle", "on line 1 already"),
                           ("rstrtmgr.dll!RmGetList  @runtime bookworm", "not DLL!function"),
                           ("rstrtmgr.dll!RmGetList  @Runtime", "not DLL!function"),
                           ("rstrtmgr!RmGetList  @runtime", "rstrtmgr is not a DLL's file name"),
                           ("rstrtmgr.dll!RmGetList  @runtime\nRSTRTMGR.dll!RmGetList @runtime",
                            "on line 1 already")):
            with self.subTest(line=line):
                with self.assertRaisesRegex(import_list.ListError, r"^imports/x\.txt:\d: .*" + says):
                    import_list.read_list(line, "imports/x.txt")

    def test_a_runtime_line_is_a_load_of_any_dll_and_no_import(self):
        imports, loads = import_list.read_lines(LIST + "rstrtmgr.dll!RmGetList  @runtime\n"
                                                "kernel32.dll!DeleteFileW @runtime\n")
        self.assertEqual(loads, [(7, "rstrtmgr.dll", "RmGetList"), (8, "kernel32.dll", "DeleteFileW")])
        self.assertEqual(imports, import_list.read_list(LIST))
        self.assertEqual(import_list.unlisted({"rstrtmgr.dll": ["RmGetList"]},
                                              import_list.allowed(imports, "trixie")),
                         [("rstrtmgr.dll", "RmGetList")])

    def test_no_list_allows_the_unwinder_or_a_thread_start_on_any_release(self):
        refused = {"RaiseException", "RtlUnwind", "RtlUnwindEx", "CreateThread", "CreateRemoteThread",
                   "CreateRemoteThreadEx", "QueueUserWorkItem", "TrySubmitThreadpoolCallback",
                   "CreateThreadpoolWork", "_beginthread", "_beginthreadex"}
        lists = glob.glob(os.path.join(IMPORT_LISTS, "*.txt"))
        self.assertTrue(lists)
        for path in lists:
            with open(path, encoding="utf-8") as f:
                entries, loads = import_list.read_lines(f.read(), path)
            releases = {r for *_, rs in entries for r in rs} | {""}
            for release in releases:
                with self.subTest(list=os.path.basename(path), release=release):
                    allowed = {function for _, function in import_list.allowed(entries, release)}
                    self.assertFalse((allowed | {function for *_, function in loads}) & refused)


class ExplanationTests(unittest.TestCase):

    def test_each_unlisted_import_is_followed_from_the_map_back_to_the_projects_object(self):
        lines = checked_link.explain_imports(
            "C:/b/probe.exe", "imports/probe.txt", "bookworm",
            [("KERNEL32.dll", "GetProcessTimes"), ("KERNEL32.dll", "RaiseException"),
             ("KERNEL32.dll", "CreateThread")], link_map.archive_members(MAP))
        self.assertEqual(lines[:-1], [
            "probe.exe: imports that imports/probe.txt does not list for bookworm",
            "  KERNEL32.dll!GetProcessTimes",
            "    imported by probe.cpp.obj",
            "  KERNEL32.dll!RaiseException",
            "    imported by libeh.a(unwind-seh.o),",
            "    which was linked for _Unwind_RaiseException, referred to by libstdc++.a(eh_throw.o),",
            "    which was linked for __cxa_throw, referred to by libstdc++.a(functional.o),",
            "    which was linked for std::__throw_bad_function_call(), referred to by probe.cpp.obj",
            "  KERNEL32.dll!CreateThread",
            "    the link map names no input that refers to them",
        ])

    def test_imports_of_one_input_share_its_chain(self):
        members = link_map.archive_members(MAP.replace("(libkernel32s00188.o)\n                              "
                                                       "CMakeFiles/probe.dir/probe.cpp.obj (__imp_GetProcessTimes)",
                                                       "(libkernel32s00188.o)\n                              "
                                                       "libeh.a(unwind-seh.o) (__imp_RtlUnwindEx)"))
        lines = checked_link.explain_imports("probe.exe", "imports/probe.txt", "", [
            ("KERNEL32.dll", "RaiseException"), ("KERNEL32.dll", "RtlUnwindEx")], members)
        self.assertEqual(lines[:3], ["probe.exe: imports that imports/probe.txt does not list",
                                     "  KERNEL32.dll!RaiseException, KERNEL32.dll!RtlUnwindEx",
                                     "    imported by libeh.a(unwind-seh.o),"])

    def test_a_throw_point_beside_the_hooked_ones_is_named_with_the_object_that_reached_it(self):
        lines = checked_link.explain_duplicates("build/probe.exe", DUPLICATES, link_map.archive_members(MAP))
        self.assertEqual(lines, [
            "probe.exe: std::__throw_invalid_argument(char const*) is a throw point of the C++ library "
            "that no hook replaces, reached from probe.cpp.obj:",
            "  libstdc++.a(functexcept.o) was linked for it, referred to by probe.cpp.obj",
            "  and defines std::__throw_bad_alloc() again, which library_hooks_win.cpp.obj defines first",
            "  and defines std::__throw_length_error(char const*) again, which library_hooks_win.cpp.obj "
            "defines first",
            "  replace std::__throw_invalid_argument(char const*) in "
            "src/failure_report/library_hooks_win.cpp, or stop using it",
        ])


# A CMake build's layout: the archive's objects under CMakeFiles/<library>.dir,
# the exe's own under its folder's, `..` written `__`. The map names the members
# the linker took; unlinked_win.cpp's object is built but not taken.
SOURCES = {
    "src/a/loads_win.cpp": ('#include "win32/module_function.h"\n\nconst auto start =\n'
                            '    fr::system32_function<F>(L"rstrtmgr.dll", "RmStartSession");\n'
                            'const auto query = fr::loaded_function<G>(L"NTDLL.DLL", "NtQueryObject");\n'),
    "src/a/unlinked_win.cpp": 'const auto beep = fr::system32_function<F>(L"user32.dll", "MessageBeep");\n',
    "src/runner/runner_win.cpp": ('const auto describe = fr::function_of<F>(GetModuleHandleA("kernel32.dll"), '
                                  '"SetThreadDescription");\n'),
    "src/bin/tool/main.cpp": "int main() {}\n",
}
OBJECTS = ["CMakeFiles/core.dir/src/a/loads_win.cpp.obj", "CMakeFiles/core.dir/src/a/unlinked_win.cpp.obj",
           "src/bin/tool/CMakeFiles/tool.dir/main.cpp.obj",
           "src/bin/tool/CMakeFiles/tool.dir/__/__/runner/runner_win.cpp.obj"]
LOADS = """\
KERNEL32.dll!DeleteFileW
kernel32.dll!SetThreadDescription  @runtime
ntdll.dll!NtQueryObject  @runtime
rstrtmgr.dll!RmStartSession  @runtime
"""


class LoadTests(unittest.TestCase):
    """The list's `@runtime` lines against the helper's calls in the sources
    linked into the exe."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.source_dir = os.path.join(folder.name, "source")
        self.binary_dir = os.path.join(folder.name, "build")
        for path, text in SOURCES.items():
            self.write(os.path.join(self.source_dir, path), text)
        for path in OBJECTS + ["libcore.a", "src/bin/tool/CMakeFiles/tool.dir/__/__/__/resources/tool.rc.res"]:
            self.write(os.path.join(self.binary_dir, path), "")
        b = self.binary_dir
        self.map = os.path.join(b, "tool.map")
        self.write(self.map, link_map.ARCHIVE_MEMBERS_HEADING + f"""

{b}/libcore.a(loads_win.cpp.obj)
                              {b}/src/bin/tool/CMakeFiles/tool.dir/main.cpp.obj (start)
/usr/x86_64-w64-mingw32/lib/libkernel32.a(libkernel32s00188.o)
                              {b}/libcore.a(loads_win.cpp.obj) (__imp_GetProcessTimes)

Discarded input sections
""")
        self.command = [f"{b}/{OBJECTS[2]}", f"{b}/{OBJECTS[3]}",
                        f"{b}/src/bin/tool/CMakeFiles/tool.dir/__/__/__/resources/tool.rc.res",
                        "-o", f"{b}/tool.exe", f"-Wl,-Map={self.map}", f"{b}/libcore.a", "-lkernel32"]

    @staticmethod
    def write(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def check(self, listed):
        path = os.path.join(self.source_dir, "imports", "tool.txt")
        self.write(path, listed)
        sources = checked_link.linked_sources(self.command, self.map, self.source_dir, self.binary_dir)
        found = checked_link.check_loads("tool.exe", path, sources)
        return [line.replace(path, "imports/tool.txt") for line in found], sources

    def test_the_sources_are_those_of_the_objects_linked(self):
        _, sources = self.check(LOADS)
        self.assertEqual(sorted(sources), ["src/a/loads_win.cpp", "src/bin/tool/main.cpp",
                                           "src/runner/runner_win.cpp"])

    def test_a_load_not_listed_and_a_listed_load_nothing_linked_makes_are_each_named(self):
        unlisted = ("src/a/loads_win.cpp:4: tool.exe loads rstrtmgr.dll!RmStartSession at run time, which "
                    "imports/tool.txt does not list: once reviewed, add `rstrtmgr.dll!RmStartSession  @runtime`")
        cases = {
            "the list as loaded, the DLL in any case": (LOADS.replace("ntdll", "NtDll"), []),
            "a load not listed": (LOADS.replace("rstrtmgr.dll!RmStartSession  @runtime\n", ""), [unlisted]),
            "a load listed as an import": (LOADS.replace("rstrtmgr.dll!RmStartSession  @runtime",
                                                         "rstrtmgr.dll!RmStartSession"), None),
            "a function spelt otherwise": (LOADS.replace("RmStartSession", "RmStartsession"), [
                unlisted, "imports/tool.txt:4: rstrtmgr.dll!RmStartsession  @runtime: nothing linked into "
                          "tool.exe loads it; remove the line"]),
            "a load of a source built but not linked": (LOADS + "user32.dll!MessageBeep  @runtime\n", [
                "imports/tool.txt:5: user32.dll!MessageBeep  @runtime: nothing linked into tool.exe loads it; "
                "remove the line"]),
        }
        for what, (listed, lines) in cases.items():
            with self.subTest(what):
                found, _ = self.check(listed)
                if lines is None:  # a list the check cannot read
                    self.assertRegex(found[0], r"^tool\.exe: cannot check its run-time loads: .*rstrtmgr\.dll "
                                               r"is not one of")
                else:
                    self.assertEqual(found, lines)

    def test_a_link_whose_loads_differ_from_its_list_fails_and_removes_the_exe_without_sources_it_passes(self):
        listed = os.path.join(self.source_dir, "imports", "tool.txt")
        self.write(listed, LOADS.replace("ntdll.dll!NtQueryObject  @runtime\n", ""))
        script = "import sys; open(sys.argv[sys.argv.index('-o') + 1], 'wb').write(b'MZ')"
        exe = os.path.join(self.binary_dir, "tool.exe")
        for sources, status in (([], 0), (["--sources", self.source_dir, self.binary_dir], 1)):
            with self.subTest(sources=bool(sources)):
                err = io.StringIO()
                # The imports pass: only the loads are checked here.
                with contextlib.redirect_stderr(err), mock.patch.object(checked_link, "check_imports",
                                                                        return_value=[]):
                    self.assertEqual(checked_link.main(["checked_link.py", "--list", listed, *sources, "--",
                                                        sys.executable, "-c", script, *self.command]), status)
                self.assertEqual(os.path.exists(exe), status == 0)
                if status:
                    self.assertIn("src/a/loads_win.cpp:5: tool.exe loads NTDLL.DLL!NtQueryObject at run time",
                                  err.getvalue())


class LinkTests(unittest.TestCase):

    def link(self, folder, writes):
        """checked_link.main over a stand-in link that writes `writes` as the exe."""
        exe, listed = os.path.join(folder, "probe.exe"), os.path.join(folder, "probe.txt")
        with open(listed, "w", encoding="utf-8") as f:
            f.write(LIST)
        script = f"import sys; open(sys.argv[sys.argv.index('-o') + 1], 'wb').write({writes!r})"
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            status = checked_link.main(["checked_link.py", "--list", listed, "--", sys.executable, "-c",
                                        script, "-o", exe, "-Wl,-Map=" + os.path.join(folder, "probe.map")])
        return status, exe, err.getvalue()

    def test_an_exe_the_check_cannot_read_is_removed_and_the_link_fails(self):
        with tempfile.TemporaryDirectory() as folder:
            status, exe, err = self.link(folder, b"not a PE image")
            self.assertEqual(status, 1)
            self.assertIn("probe.exe: cannot check its imports: no MZ header", err)
            self.assertFalse(os.path.exists(exe))

    def test_a_failed_link_keeps_its_status_and_output(self):
        with tempfile.TemporaryDirectory() as folder:
            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                status = checked_link.main(["checked_link.py", "--list", "unused.txt", "--", sys.executable,
                                            "-c", "print('ld: no'); raise SystemExit(3)",
                                            "-o", os.path.join(folder, "probe.exe"), "-Wl,-Map=probe.map"])
            self.assertEqual(status, 3)
            self.assertEqual(err.getvalue(), "ld: no\n")


if __name__ == "__main__":
    unittest.main()
