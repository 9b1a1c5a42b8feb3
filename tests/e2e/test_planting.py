"""No DLL planted beside factory_reset.exe or in its current folder runs inside it.

The release archive is unpacked where downloads land, so a DLL of the same name
as one the tool loads may lie beside it or in the folder it is started from. A
small DLL (planted_dll.dll) that marks its own loading is copied there under
every name Wine loads for a run and under the names such attacks use.
"""

import glob
import os
import re
import shutil

from harness import (COMPLETED_LINE, CREDENTIAL_TARGETS, DRY_RUN_LINE, LOCAL_FILES,
                     NO_CONFIG_DIR, START_ATTEMPTS, PrefixTestCase, Result)
from pe_image import PE

# The names DLL planting reports against Windows tools use, besides those Wine loads.
USUAL_PLANTING_NAMES = ("version", "dwmapi", "uxtheme", "profapi", "cryptbase", "cryptsp",
                        "propsys", "shcore", "windows.storage", "userenv", "sspicli",
                        "secur32", "wldp", "bcrypt")

LOADED = re.compile(rb'trace:loaddll:\w+ Loaded L"(?:[^"]*\\)?([^"\\]+\.dll)"', re.IGNORECASE)
RELAY_CALL = re.compile(rb"^[0-9a-f]+:Call [\w.-]+\.(\w+)\((.*)\) ret=([0-9a-f]+)$", re.MULTILINE)
LOADER_CALLS = re.compile(rb"SetDefaultDllDirectories|LoadLibrary\w*|LdrLoadDll")
LOAD_LIBRARY_SEARCH_SYSTEM32 = b"00000800"
MARKER_SUFFIX = ".loaded"
PLANTING_ROOT = "C:\\planting"


class PlantingTests(PrefixTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dll = os.environ.get("FR_PLANTED_DLL", "")
        if not os.path.isfile(cls.dll):
            raise AssertionError(f"FR_PLANTED_DLL does not name a built file ({cls.dll!r})")
        wp = PrefixTestCase.prefix
        cls.root = wp.to_unix(PLANTING_ROOT)
        # Every DLL Wine loads for a dry run and a reset, in any process of the run.
        loaded = set()
        for args in (("-n",), ()):
            cls.seed_everything(wp)
            traced = cls.start(wp, wp.exe, args, env=dict(wp.env, WINEDEBUG="-all,+loaddll"))
            if traced.status != 0:
                raise AssertionError(f"traced run {args!r} failed: {traced!r}")
            loaded |= {m.decode("ascii").lower() for m in LOADED.findall(traced.stderr)}
        if len(loaded) < 3:
            raise AssertionError(f"the trace shows too few DLLs: {sorted(loaded)}")
        cls.names = sorted(loaded | {name + ".dll" for name in USUAL_PLANTING_NAMES})

    @staticmethod
    def seed_everything(wp):
        wp.seed(LOCAL_FILES)
        for target in CREDENTIAL_TARGETS:
            if not wp.cred_write(target):
                raise AssertionError(f"the store refused {target}")

    @staticmethod
    def start(wp, exe, args, env=None, cwd=None):
        """One run of the tool from the Wine loader. A start that Wine failed
        (status 1, nothing printed: the tool never ran) is tried again."""
        for _ in range(START_ATTEMPTS):
            result = wp.wine(exe, *args, env=env or wp.env, cwd=cwd)
            if not (result.status == 1 and not result.stdout and not result.stderr):
                break
        return result

    def setUp(self):
        super().setUp()
        shutil.rmtree(self.root, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.root, True)

    def folder(self, name, with_dlls=False, with_exe=False):
        path = os.path.join(self.root, name)
        os.makedirs(path)
        for dll in self.names if with_dlls else ():
            shutil.copyfile(self.dll, os.path.join(path, dll))
        if with_exe:
            shutil.copyfile(self.wp.exe, os.path.join(path, "factory_reset.exe"))
        return path

    def markers(self):
        return sorted(os.path.relpath(p, self.root)[:-len(MARKER_SUFFIX)] for p in
                      glob.glob(os.path.join(glob.escape(self.root), "**", "*" + MARKER_SUFFIX),
                                recursive=True))

    def test_planted_dlls_never_load_and_change_nothing(self):
        placements = {
            # (folder of the exe, current folder)
            "beside the exe": lambda: (self.folder("app", with_dlls=True, with_exe=True),
                                       self.folder("elsewhere")),
            "in the current folder": lambda: (self.folder("app", with_exe=True),
                                              self.folder("cwd", with_dlls=True)),
        }
        folder_line = self.wp.folder_line()
        for placement, make in placements.items():
            with self.subTest(placement=placement):
                shutil.rmtree(self.root, ignore_errors=True)
                app, cwd = make()
                exe = os.path.join(app, "factory_reset.exe")
                self.seed_everything(self.wp)
                dry = self.start(self.wp, exe, ("-n",), cwd=cwd)
                reset = self.start(self.wp, exe, (), cwd=cwd)
                self.assertEqual(self.markers(), [], f"planted DLLs ran ({len(self.names)} names)")
                self.assertEqual(dry, Result(b"", folder_line + DRY_RUN_LINE, 0))
                self.assertEqual(reset, Result(b"", folder_line + COMPLETED_LINE, 0))
                self.assertEqual(self.wp.present(), set())
                self.assertEqual([t for t in CREDENTIAL_TARGETS if self.wp.cred_exists(t)], [])

    def test_search_is_restricted_before_the_tool_loads_a_library(self):
        # What the loader is asked by the exe's own code (return address in its
        # image): first System32 only for the whole process, then each library
        # from System32 only. The former covers what system DLLs load later.
        traced = self.start(self.wp, self.wp.exe, ("-n",),
                            env=dict(self.wp.env, WINEDEBUG="-all,+relay,+loaddll"))
        self.assertEqual(traced.status, 0, traced.stderr[-2000:])
        name = re.escape(os.path.basename(self.wp.exe).encode())
        loaded = re.search(rb'trace:loaddll:\w+ Loaded L"[^"]*\\' + name + rb'" at ([0-9A-Fa-f]+)',
                           traced.stderr, re.IGNORECASE)
        self.assertIsNotNone(loaded, "the trace does not show where the exe was loaded")
        base = int(loaded.group(1), 16)
        end = base + PE.read(self.wp.exe).image_size
        calls = [(func, args) for func, args, ret in RELAY_CALL.findall(traced.stderr)
                 if LOADER_CALLS.fullmatch(func) and base <= int(ret, 16) < end]
        self.assertEqual(calls[:1], [(b"SetDefaultDllDirectories", LOAD_LIBRARY_SEARCH_SYSTEM32)])
        self.assertGreater(len(calls), 1, calls)
        for func, args in calls[1:]:
            self.assertEqual((func, args.rsplit(b",", 1)[-1]),
                             (b"LoadLibraryExW", LOAD_LIBRARY_SEARCH_SYSTEM32))

    def test_library_that_cannot_load_fails_the_folder_lookup(self):
        self.wp.seed(LOCAL_FILES)
        for library in ("shell32", "ole32"):
            env = dict(self.wp.env, WINEDLLOVERRIDES=f"mscoree,mshtml=;{library}=d")
            for args in (("-n",), ()):
                with self.subTest(library=library, args=args):
                    self.assertReport(self.start(self.wp, self.wp.exe, args, env=env),
                                      NO_CONFIG_DIR)
        self.assertEqual(self.wp.present(), set(LOCAL_FILES))
