"""factory_reset.exe end to end under Wine: the stored API credentials."""

import unittest

from harness import (COMPLETED_LINE, CREDENTIAL_ACCOUNTS, CREDENTIAL_TARGETS, DRY_RUN_LINE,
                     LOCAL_FILES, OTHER_APP_CREDENTIAL, PrefixTestCase, Result)

OPENAI, CLAUDE, GROK, HF = CREDENTIAL_TARGETS

# Generic credentials close to the tool's own that a reset must leave alone.
GENERIC_DECOYS = (OTHER_APP_CREDENTIAL, CREDENTIAL_ACCOUNTS[-1])


class CredentialTests(PrefixTestCase):

    def setUp(self):
        super().setUp()
        for target in CREDENTIAL_TARGETS + GENERIC_DECOYS:
            self.wp.cred_delete(target)
        for target in GENERIC_DECOYS:
            self.assertTrue(self.wp.cred_write(target))

    def stored(self):
        return {t for t in CREDENTIAL_TARGETS if self.wp.cred_exists(t)}

    def assertDecoysKept(self):
        self.assertEqual([t for t in GENERIC_DECOYS if not self.wp.cred_exists(t)], [])

    def test_reset_removes_whichever_credentials_are_stored(self):
        completed = Result(b"", self.wp.folder_line() + COMPLETED_LINE, 0)
        for present in (set(CREDENTIAL_TARGETS), {CLAUDE, HF}, {OPENAI, GROK}, set()):
            with self.subTest(present=sorted(present)):
                for target in present:
                    self.assertTrue(self.wp.cred_write(target))
                self.assertEqual(self.stored(), present)
                self.wp.seed(LOCAL_FILES)
                self.assertEqual(self.wp.spawn(""), completed)
                self.assertEqual(self.stored(), set())
                self.assertEqual(self.wp.present(), set())
                self.assertDecoysKept()

    def test_second_run_after_completed_reset_gives_same_outcome(self):
        for target in CREDENTIAL_TARGETS:
            self.assertTrue(self.wp.cred_write(target))
        first = self.wp.spawn("")
        self.assertEqual(first, Result(b"", self.wp.folder_line() + COMPLETED_LINE, 0))
        self.assertEqual(self.wp.spawn(""), first)
        self.assertEqual(self.stored(), set())
        self.assertDecoysKept()

    def test_dry_run_keeps_credentials(self):
        for target in CREDENTIAL_TARGETS:
            self.assertTrue(self.wp.cred_write(target))
        self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS))
        self.assertEqual(self.wp.spawn("--dry-run"),
                         Result(b"", self.wp.folder_line() + DRY_RUN_LINE, 0))
        self.assertEqual(self.stored(), set(CREDENTIAL_TARGETS))

    def test_domain_password_under_same_target_name_survives(self):
        if not self.wp.cred_write(GROK, "domain"):
            self.skipTest("this Wine cannot store a CRED_TYPE_DOMAIN_PASSWORD credential")
        self.addCleanup(self.wp.cred_delete, GROK, "domain")
        self.assertTrue(self.wp.cred_write(GROK))
        self.assertEqual(self.wp.spawn(""),
                         Result(b"", self.wp.folder_line() + COMPLETED_LINE, 0))
        self.assertFalse(self.wp.cred_exists(GROK))
        self.assertTrue(self.wp.cred_exists(GROK, "domain"))


if __name__ == "__main__":
    unittest.main()
