"""factory_reset.exe end to end under Wine: several resets started at once.

Each run finds some targets already removed by another (file codes 2 and 3,
credential 1168) and must still complete; together they leave nothing of the
targets and touch nothing else.
"""

import concurrent.futures
import os
import threading
import time
import unittest

from harness import (CALL_TIMEOUT, COMPLETED_LINE, CREDENTIAL_TARGETS, LOCAL_FILES,
                     OTHER_APP_CREDENTIAL, PrefixTestCase, Result)

RUNS_AT_ONCE = 4
ROUNDS = 5

SURVIVING_FILE = "settings.json"
SURVIVING_CREDENTIAL = OTHER_APP_CREDENTIAL
FILES = set(LOCAL_FILES) | {SURVIVING_FILE}


class ConcurrentResetTests(PrefixTestCase):

    def setUp(self):
        super().setUp()
        self.addCleanup(self.wp.cred_delete, SURVIVING_CREDENTIAL)
        self.addCleanup(lambda: [self.wp.cred_delete(t) for t in CREDENTIAL_TARGETS])

    def stored(self):
        return {t for t in CREDENTIAL_TARGETS + (SURVIVING_CREDENTIAL,) if self.wp.cred_exists(t)}

    def seed(self):
        self.wp.seed(FILES)
        for target in CREDENTIAL_TARGETS + (SURVIVING_CREDENTIAL,):
            self.assertTrue(self.wp.cred_write(target), target)
        # Both sides of the runs are looked at: a seed that failed is not a removal.
        self.assertEqual(self.wp.present(FILES), FILES)
        self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS) | {SURVIVING_CREDENTIAL})

    def run_together(self):
        """Starts RUNS_AT_ONCE resets together: [(start, end, Result)].

        Each run is bounded by the harness's time limit; a run that hangs or
        cannot be started raises here and fails the test.
        """
        barrier = threading.Barrier(RUNS_AT_ONCE)

        def one_run():
            barrier.wait(timeout=CALL_TIMEOUT)
            start = time.monotonic()
            result = self.wp.run()
            return start, time.monotonic(), result

        with concurrent.futures.ThreadPoolExecutor(RUNS_AT_ONCE) as pool:
            futures = [pool.submit(one_run) for _ in range(RUNS_AT_ONCE)]
            return [f.result() for f in futures]

    def test_resets_started_together_all_complete_and_remove_every_target(self):
        completed = Result(b"", self.wp.folder_line() + COMPLETED_LINE, 0)
        for round_number in range(ROUNDS):
            with self.subTest(round=round_number):
                self.seed()
                runs = self.run_together()
                # The runs were under way at the same time, not one after another.
                self.assertLess(max(start for start, _, _ in runs),
                                min(end for _, end, _ in runs),
                                [(start, end) for start, end, _ in runs])
                self.assertEqual([result for _, _, result in runs], [completed] * RUNS_AT_ONCE)
                self.assertEqual(self.wp.present(FILES), {SURVIVING_FILE})
                self.assertEqual(self.stored(), {SURVIVING_CREDENTIAL})
                self.assertTrue(os.path.isdir(self.wp.app_dir()[1]))


if __name__ == "__main__":
    unittest.main()
