"""The project's own run-time loads (tools/runtime_loads.py and the helper in
src/win32/module_function.h): a LoadLibrary*, GetProcAddress or
GetModuleHandle* call outside the helper and its listed exceptions is named by
file and line, so is an exception that no longer exists, and the helper's calls
give the DLL!function pairs the link holds to the exe's list. The helper itself
refuses, at compile time, a name that is not a literal or breaks its rule."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)

import runtime_loads  # noqa: E402
from runtime_loads import Exception as Listed  # noqa: E402

API = "src/x/api_win.cpp"
LISTED = (Listed(API, "Api::handle", "GetModuleHandleW"),)


class StrayCallTests(unittest.TestCase):

    def test_a_call_outside_the_helper_and_its_listed_function_is_named_by_line(self):
        cases = {
            "a bare LoadLibraryW": ('void f() {\n  (void)LoadLibraryW(L"x.dll");\n}\n', [(2, "LoadLibraryW")]),
            "GetProcAddress of a DLL loaded by name": (
                'auto f = GetProcAddress(LoadLibraryW(L"user32.dll"), "MessageBeep");',
                [(1, "GetProcAddress"), (1, "LoadLibraryW")]),
            "its address taken": ("auto p = &::GetModuleHandleExW;", [(1, "GetModuleHandleExW")]),
            "named in comments and text only": (
                '// LoadLibraryW(L"x.dll")\n/* GetProcAddress */ const char* s = "GetModuleHandleW(";\n'
                "const char c = '\"'; // GetModuleHandleW\n", []),
            "the listed call in the listed function": (
                "void* Api::handle(const wchar_t* name) const {\n  if (name) {\n"
                "    return GetModuleHandleW(name);\n  }\n  return nullptr;\n}\n", []),
            "another call in the listed function": (
                "void* Api::handle(const wchar_t* name) {\n  return LoadLibraryW(name);\n}\n",
                [(2, "LoadLibraryW")]),
            "the listed call after the listed function": (
                "void* Api::handle(const wchar_t* name) {\n  return GetModuleHandleW(name);\n}\n"
                "void* other() { return GetModuleHandleW(nullptr); }\n", [(4, "GetModuleHandleW")]),
        }
        for what, (text, stray) in cases.items():
            with self.subTest(what):
                self.assertEqual(runtime_loads.stray_calls(API, text, LISTED), stray)

    def test_a_listed_exception_that_no_longer_exists_is_named(self):
        cases = {
            "its file is gone": (None, f"{API}: no such file"),
            "its function is gone": ("void* Api::module(const wchar_t* n) { return GetModuleHandleW(n); }\n",
                                     f"{API}: defines no Api::handle"),
            "its function only declared": ("void* Api::handle(const wchar_t* n);\n",
                                           f"{API}: defines no Api::handle"),
            "its call is gone": ("\nvoid* Api::handle(const wchar_t* n) {\n  // GetModuleHandleW(n)\n"
                                 "  return LoadLibraryW(n);\n}\n",
                                 f"{API}:2: Api::handle no longer calls GetModuleHandleW"),
        }
        for what, (text, why) in cases.items():
            with self.subTest(what):
                self.assertEqual(runtime_loads.gone_exceptions(lambda path, t=text: t, LISTED),
                                 [(LISTED[0], why)])
        kept = "void* Api::handle(const wchar_t* n) { return GetModuleHandleW(n); }\n"
        self.assertEqual(runtime_loads.gone_exceptions(lambda path: kept, LISTED), [])


class LoadSiteTests(unittest.TestCase):

    def test_the_helpers_calls_give_their_pairs_and_any_other_form_is_named(self):
        literal = "literal written in the call"
        cases = {
            "from System32": ('const auto start = system32_function<StartFn>(L"rstrtmgr.dll", "RmStartSession");',
                              [(1, "rstrtmgr.dll", "RmStartSession")], []),
            "found, over lines, with a function type": (
                '\n  const auto query =\n      fr::loaded_function<LONG(NTAPI*)(HANDLE, ULONG)>(\n'
                '          L"ntdll.dll", "NtQueryObject");', [(3, "ntdll.dll", "NtQueryObject")], []),
            "from a module a listed call found": (
                'fr::function_of<DescribeFn>(GetModuleHandleA("kernel32.dll"), "SetThreadDescription")',
                [(1, "kernel32.dll", "SetThreadDescription")], []),
            "named in a comment only": ('// system32_function<F>(L"user32.dll", "MessageBeep")', [], []),
            "the DLL by a constant": ("system32_function<F>(USER32, \"MessageBeep\");", [],
                                      [(1, "DLL's name as a wide " + literal)]),
            "the function by a variable": ('system32_function<F>(L"user32.dll", name);', [],
                                           [(1, "function's name as a narrow " + literal)]),
            "a narrow DLL name": ('loaded_function<F>("ntdll.dll", "NtQueryObject");', [],
                                  [(1, "DLL's name as a wide " + literal)]),
            "a module from elsewhere": ('function_of<F>(module, "MessageBeep");', [],
                                        [(1, "found by a call that names its DLL by one literal")]),
            "not called": ("using fr::system32_function;", [], [(1, "named but not called")]),
        }
        for what, (text, sites, problems) in cases.items():
            with self.subTest(what):
                found, named = runtime_loads.load_sites("src/x/y_win.cpp", text)
                self.assertEqual(found, sites)
                self.assertEqual([line for line, _ in named], [line for line, _ in problems])
                for (_, problem), (_, says) in zip(named, problems):
                    self.assertIn(says, problem)


# The listed exceptions as the tree holds them, cut to what the check reads.
TREE = {
    "src/bin/factory_reset/main.cpp": (
        "namespace {\n\nvoid start_up() {\n  using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);\n"
        "  if (const auto describe = fr::function_of<Fn>(\n"
        '          GetModuleHandleA("kernel32.dll"), "SetThreadDescription")) {\n  }\n}\n\n}  // namespace\n'),
    "src/os_file/os_file_win.cpp": (
        "void* WindowsOsFileApi::module_handle(const char16_t* name) {\n"
        "  return reinterpret_cast<void*>(GetModuleHandleW(wide(name)));\n}\n"),
    "src/failure_report/process_win.cpp": (
        "void WindowsProcess::stack_backtrace(bool full, BacktraceSink& sink) {\n"
        "    if (GetModuleHandleExW(FLAGS, static_cast<LPCWSTR>(frames[i]), &module) != 0) {\n    }\n}\n"),
    runtime_loads.HELPER: ("template <typename Fn>\nFn function_of(HMODULE module, FunctionName name) {\n"
                           "  return std::bit_cast<Fn>(GetProcAddress(module, name.text));\n}\n"),
    "src/app_dir/known_folders_win.cpp": 'f = system32_function<F>(L"ole32.dll", "CoTaskMemFree");\n',
}


class TreeTests(unittest.TestCase):

    def check(self, changes):
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**TREE, **changes}.items():
                if text is not None:
                    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                    with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                        f.write(text)
            return runtime_loads.check_tree(root)

    def test_the_tree_as_it_is_passes(self):
        self.assertEqual(self.check({}), [])

    def test_each_fault_is_named_by_file_and_line(self):
        gone = "src/bin/factory_reset/main.cpp:3: start_up no longer calls GetModuleHandleA: remove its exception "
        cases = {
            "a bare LoadLibraryW": (
                {"src/runner/plant_win.cpp": 'void plant() {\n  LoadLibraryW(L"x.dll");\n}\n'},
                ["src/runner/plant_win.cpp:2: LoadLibraryW is called outside src/win32/module_function.h"]),
            "GetProcAddress in a header": (
                {"src/runner/beep.h": 'inline auto beep = GetProcAddress(nullptr, "MessageBeep");\n'},
                ["src/runner/beep.h:1: GetProcAddress is called outside src/win32/module_function.h"]),
            "the helper called from a header": (
                {"src/runner/beep.h": '\ninline auto f = system32_function<F>(L"user32.dll", "MessageBeep");\n'},
                ["src/runner/beep.h:2: the helper is called from a header"]),
            "the helper called with a name it cannot read": (
                {"src/runner/beep_win.cpp": "auto beep = system32_function<F>(USER32, \"MessageBeep\");\n"},
                ["src/runner/beep_win.cpp:1: system32_function is called with the DLL's name as a wide literal"]),
            "a listed exception whose call went through the helper": (
                {"src/bin/factory_reset/main.cpp": TREE["src/bin/factory_reset/main.cpp"].replace(
                    'GetModuleHandleA("kernel32.dll")', 'GetModuleHandleW(L"kernel32.dll")')},
                ["src/bin/factory_reset/main.cpp:6: GetModuleHandleW is called outside", gone]),
            "a listed exception's file removed": (
                {"src/os_file/os_file_win.cpp": None},
                ["src/os_file/os_file_win.cpp: no such file: remove its exception at tools/runtime_loads.py:"]),
        }
        for what, (changes, says) in cases.items():
            with self.subTest(what):
                lines = self.check(changes)
                self.assertEqual(len(lines), len(says), lines)
                for line, start in zip(lines, says):
                    self.assertTrue(line.startswith(start), line)
        # The exception's own line, where it is removed.
        line = self.check({"src/os_file/os_file_win.cpp": None})[0]
        with open(runtime_loads.__file__, encoding="utf-8") as f:
            entry = f.read().splitlines()[int(line.rsplit(":", 1)[1]) - 1]
        self.assertIn('"src/os_file/os_file_win.cpp", "WindowsOsFileApi::module_handle"', entry)


@unittest.skipUnless(os.environ.get("FR_CXX"), "FR_CXX names the windows build's compiler")
class HelperCompileTests(unittest.TestCase):
    """The helper's names are checked where they are compiled: a name the
    check could not read, or that would load from elsewhere, stops the build."""

    def test_only_literal_bare_names_compile(self):
        cases = {
            "from System32, by literals": ('fr::system32_function<Fn>(L"rstrtmgr.dll", "RmGetList")', True),
            "found, by literals in any case": ('fr::loaded_function<Fn>(L"NTDLL.DLL", "NtQueryObject")', True),
            "a DLL named at run time": ('fr::system32_function<Fn>(dll_at_run_time(), "RmGetList")', False),
            "a DLL by its path": (r'fr::system32_function<Fn>(L"C:\\x\\rstrtmgr.dll", "RmGetList")', False),
            "a DLL without .dll": ('fr::system32_function<Fn>(L"rstrtmgr", "RmGetList")', False),
            "an empty function name": ('fr::system32_function<Fn>(L"rstrtmgr.dll", "")', False),
            "found, a DLL not every process has": ('fr::loaded_function<Fn>(L"user32.dll", "MessageBeep")',
                                                   False),
        }
        # One probe, a case a line: the compiler names each line that fails.
        head = ('#include "win32/module_function.h"\nusing Fn = void(WINAPI*)();\n'
                "const wchar_t* dll_at_run_time();\n")
        body = "".join(f"void probe{i}() {{ (void){call}; }}\n" for i, (call, _) in enumerate(cases.values()))
        built = subprocess.run([os.environ["FR_CXX"], "-std=c++20", "-fsyntax-only", "-DUNICODE",
                                "-DWIN32_LEAN_AND_MEAN", "-I", os.path.join(TOOLS, "..", "src"), "-x", "c++", "-"],
                               input=head + body, capture_output=True, text=True, check=False)
        failed = {int(line) - head.count("\n") - 1
                  for line in re.findall(r"^<stdin>:(\d+):", built.stderr, re.MULTILINE)}
        for i, (what, (_, builds)) in enumerate(cases.items()):
            with self.subTest(what):
                self.assertEqual(i not in failed, builds, built.stderr)
        self.assertEqual(built.returncode == 0, all(builds for _, builds in cases.values()))


if __name__ == "__main__":
    unittest.main()
