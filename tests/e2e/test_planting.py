"""No DLL planted beside factory_reset.exe or start_factory_reset.exe (the runner
that ships with it), or in their current folder, runs inside them.

The release archive is unpacked where downloads land, so a DLL of the same name
as one the tool loads may lie beside it or in the folder it is started from. A
small DLL (planted_dll.dll) that marks its own loading is copied there under
every name Wine loads for a run and under the names such attacks use.
"""

import glob
import os
import re
import shutil

from harness import (COMPLETED_LINE, CREDENTIAL_TARGETS, DATABASE, DRY_RUN_LINE, LOCAL_FILES,
                     NO_CONFIG_DIR, PrefixTestCase, Result, calls_from_image, loaded_modules,
                     until_started)

# The names DLL planting reports against Windows tools use, besides those Wine loads.
USUAL_PLANTING_NAMES = ("version", "dwmapi", "uxtheme", "profapi", "cryptbase", "cryptsp",
                        "propsys", "shcore", "windows.storage", "userenv", "sspicli",
                        "secur32", "wldp", "bcrypt")

# DLLs the exes load only on some paths, which a traced run may not take.
RUN_TIME_NAMES = ("rstrtmgr",)

LOADER_CALLS = re.compile(r"SetDefaultDllDirectories|LoadLibrary\w*|LdrLoadDll")
LOAD_LIBRARY_SEARCH_SYSTEM32 = "00000800"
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
        cls.runner = os.environ.get("FR_RUNNER", "")
        if not os.path.isfile(cls.runner):
            raise AssertionError(f"FR_RUNNER does not name a built file ({cls.runner!r})")
        # Every DLL Wine loads for a dry run and a reset, in any process of the run.
        loaded = set()
        for args in (("-n",), ()):
            wp.seed_targets()
            traced = cls.start(wp, wp.exe, args, env=dict(wp.env, WINEDEBUG="-all,+loaddll"))
            if traced.status != 0:
                raise AssertionError(f"traced run {args!r} failed: {traced!r}")
            modules = loaded_modules(traced.stderr.decode("utf-8", "replace").splitlines())
            loaded |= {path.rsplit("\\", 1)[-1] for path in modules if path.endswith(".dll")}
        traced = cls.start(wp, cls.runner, ("-n", wp.to_windows(wp.exe)),
                           env=dict(wp.env, WINEDEBUG="-all,+loaddll"))
        if traced.status != 0:
            raise AssertionError(f"traced run of the runner failed: {traced!r}")
        modules = loaded_modules(traced.stderr.decode("utf-8", "replace").splitlines())
        loaded |= {path.rsplit("\\", 1)[-1] for path in modules if path.endswith(".dll")}
        if len(loaded) < 3:
            raise AssertionError(f"the trace shows too few DLLs: {sorted(loaded)}")
        planted = USUAL_PLANTING_NAMES + RUN_TIME_NAMES
        cls.names = sorted(loaded | {name + ".dll" for name in planted})

    @staticmethod
    def start(wp, exe, args, env=None, cwd=None):
        """One run of the tool from the Wine loader, started again if Wine did not start it."""
        return until_started(lambda: wp.wine(exe, *args, env=env or wp.env, cwd=cwd),
                             name="factory_reset.exe")

    def setUp(self):
        super().setUp()
        shutil.rmtree(self.root, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.root, True)

    def folder(self, name, with_dlls=False, with_exe=False, exe=None):
        path = os.path.join(self.root, name)
        os.makedirs(path)
        for dll in self.names if with_dlls else ():
            shutil.copyfile(self.dll, os.path.join(path, dll))
        if with_exe:
            shutil.copyfile(exe or self.wp.exe, os.path.join(path, "factory_reset.exe"))
            shutil.copyfile(self.runner, os.path.join(path, "start_factory_reset.exe"))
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
                self.wp.seed_targets()
                dry = self.start(self.wp, exe, ("-n",), cwd=cwd)
                reset = self.start(self.wp, exe, (), cwd=cwd)
                self.assertEqual(self.markers(), [], f"planted DLLs ran ({len(self.names)} names)")
                self.assertEqual(dry, Result(b"", folder_line + DRY_RUN_LINE, 0))
                self.assertEqual(reset, Result(b"", folder_line + COMPLETED_LINE, 0))
                self.assertEqual(self.wp.present(), set())
                # The runner, and the tool it starts beside it.
                self.wp.seed_targets()
                runner = os.path.join(app, "start_factory_reset.exe")
                # With a report: its temporary name takes the system's random source.
                runs = [self.start(self.wp, runner, args, cwd=cwd)
                        for args in (("-n", "--report", "C:\\planted report.txt"), ("--reset",))]
                self.assertEqual(self.markers(), [], "planted DLLs ran in the runner")
                folder = b"folder: " + folder_line[len(b"App config dir: "):]
                self.assertEqual([(r.stdout, r.status) for r in runs],
                                 [(b"exit status: 0\n" + folder + b"dry run\n", 0),
                                  (b"exit status: 0\n" + folder + b"reset completed\n", 0)])
                self.assertEqual(self.wp.present(), set())
                self.assertEqual([t for t in CREDENTIAL_TARGETS if self.wp.cred_exists(t)], [])
                # A held database takes the runner to the DLL it loads only then: the
                # Restart Manager's, asked who holds the file.
                self.wp.seed_targets()
                with self.wp.held_open(self.wp.app_dir()[0] + "\\" + DATABASE):
                    held = self.start(self.wp, runner, ("--reset",), cwd=cwd)
                self.assertEqual(self.markers(), [], "planted DLLs ran in the runner's held path")
                self.assertEqual(held.status, 1, held)
                self.assertIn(b"\nstopped at: " + DATABASE.encode() + b"\n", held.stdout)

    def test_a_careless_exe_run_the_same_way_loads_a_planted_dll(self):
        # The control that shows the test above able to fail: an exe that
        # imports shell32 directly, in the tool's place beside the same DLLs.
        careless = os.environ.get("FR_CARELESS_EXE", "")
        self.assertTrue(os.path.isfile(careless), f"FR_CARELESS_EXE is {careless!r}")
        app = self.folder("app", with_dlls=True, with_exe=True, exe=careless)
        self.start(self.wp, os.path.join(app, "factory_reset.exe"), (),
                   cwd=self.folder("elsewhere"))
        # Wine keeps its own shell32 but takes what shell32 needs from the exe's
        # folder (shcore.dll under Wine 8): any marker shows the planting works.
        self.assertTrue([m for m in self.markers() if m.startswith("app" + os.sep)],
                        f"no planted DLL ran in a careless exe ({len(self.names)} names)")

    def test_search_is_restricted_before_the_tool_loads_a_library(self):
        # What the loader is asked by the exe's own code (return address in its
        # image): first System32 only for the whole process, then each library
        # from System32 only. The former covers what system DLLs load later.
        traced = self.start(self.wp, self.wp.exe, ("-n",),
                            env=dict(self.wp.env, WINEDEBUG="-all,+relay,+loaddll"))
        self.assertEqual(traced.status, 0, traced.stderr[-2000:])
        from_exe = calls_from_image(traced.stderr.decode("utf-8", "replace").splitlines(),
                                    self.wp.exe)
        self.assertIsNotNone(from_exe, "the trace does not show where the exe was loaded")
        calls = [(func, args) for _, func, args in from_exe if LOADER_CALLS.fullmatch(func)]
        self.assertEqual(calls[:1], [("SetDefaultDllDirectories", LOAD_LIBRARY_SEARCH_SYSTEM32)])
        self.assertGreater(len(calls), 1, calls)
        for func, args in calls[1:]:
            self.assertEqual((func, args.rsplit(",", 1)[-1]),
                             ("LoadLibraryExW", LOAD_LIBRARY_SEARCH_SYSTEM32))

    def test_library_that_cannot_load_fails_the_folder_lookup(self):
        self.wp.seed(LOCAL_FILES)
        for library in ("shell32", "ole32"):
            env = dict(self.wp.env, WINEDLLOVERRIDES=f"mscoree,mshtml=;{library}=d")
            for args in (("-n",), ()):
                with self.subTest(library=library, args=args):
                    self.assertReport(self.start(self.wp, self.wp.exe, args, env=env),
                                      NO_CONFIG_DIR)
        self.assertEqual(self.wp.present(), set(LOCAL_FILES))

    def test_runner_restricts_the_search_first(self):
        traced = self.start(self.wp, self.runner, ("-n", self.wp.to_windows(self.wp.exe)),
                            env=dict(self.wp.env, WINEDEBUG="-all,+relay,+loaddll"))
        self.assertEqual(traced.status, 0, traced.stderr[-2000:])
        from_exe = calls_from_image(traced.stderr.decode("utf-8", "replace").splitlines(),
                                    self.runner)
        self.assertIsNotNone(from_exe, "the trace does not show where the runner was loaded")
        # The tool it starts may be mapped at the same address: its calls show too.
        calls = [(func, args) for _, func, args in from_exe if LOADER_CALLS.fullmatch(func)]
        self.assertEqual(calls[:1], [("SetDefaultDllDirectories", LOAD_LIBRARY_SEARCH_SYSTEM32)])
        for func, args in calls[1:]:
            self.assertEqual(args.rsplit(",", 1)[-1], LOAD_LIBRARY_SEARCH_SYSTEM32, func)
