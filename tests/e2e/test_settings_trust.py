"""Settings and page messages as a restart, another local user and a hostile page meet them: a
cleared key stays cleared, another user's .env is passed over, a value the next start would not
keep is refused at once, and a page's log message stays one line on standard output."""
import json
import os
import shutil
import tempfile
import unittest

from cdp import Rejected
from vzharness import program_with_pages

NOBODY = 65534
DEFAULT_MODEL = "google/gemini-flash-1.5-8b"


def invoke(page, command, args=None):
    return page.evaluate("window.__VOZELLE__.invoke(%s, %s)" % (json.dumps(command), json.dumps(args or {})))


def log_text(p):
    with open(os.path.join(p.home, "state", "app.vozelle", "logs", "vozelle.log"), errors="replace") as f:
        return f.read()


class Settings(unittest.TestCase):
    def scratch(self):
        base = tempfile.mkdtemp(prefix="vz-e2e-trust-")
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        # The working folder sits one level down, so "../.env" is this test's own folder too.
        home = os.path.join(base, "home")
        os.mkdir(home, 0o700)
        return base, home

    def restart(self, p, home):
        p.stop()
        return program_with_pages(self, None, home=home)

    def test_a_key_cleared_on_the_page_stays_cleared_after_a_restart(self):
        _, home = self.scratch()
        with open(os.path.join(home, ".env"), "w") as f:
            f.write("OPENROUTER_API_KEY=sk-or-canary\n")
        os.chmod(os.path.join(home, ".env"), 0o600)
        p, main, _ = program_with_pages(self, {"keepModelLoaded": False}, home=home)
        self.assertEqual(invoke(main, "get_config")["openrouterApiKey"], "sk-or-canary",
                         "a .env gives the key of a user who never set one")
        self.assertEqual(invoke(main, "set_setting", {"key": "openrouterApiKey", "value": ""})["openrouterApiKey"], "")

        p, main, _ = self.restart(p, home)
        self.assertEqual(invoke(main, "get_config")["openrouterApiKey"], "")
        p, main, _ = self.restart(p, home)
        self.assertEqual(invoke(main, "get_config")["openrouterApiKey"], "", "and after yet another start")

    def test_values_the_next_start_would_not_keep_are_refused_when_set(self):
        _, home = self.scratch()
        p, main, _ = program_with_pages(self, {"keepModelLoaded": False}, home=home)
        for key, value, wanted in (("triggerMode", "bogus\0", 'expected "toggle" or "hold"'),
                                   ("refinementLevel", "x" * 1000, 'expected "light" or "rewrite"')):
            with self.assertRaises(Rejected) as refused:
                invoke(main, "set_setting", {"key": key, "value": value})
            self.assertTrue(str(refused.exception).startswith("invalid value for %s: " % key), refused.exception)
            self.assertIn(wanted, str(refused.exception))
        self.assertEqual(invoke(main, "set_setting", {"key": "triggerMode", "value": "hold"})["triggerMode"], "hold")
        before = invoke(main, "get_config")
        self.assertEqual((before["triggerMode"], before["refinementLevel"]), ("hold", "light"))

        p, main, _ = self.restart(p, home)
        self.assertEqual(invoke(main, "get_config"), before, "memory before and the next start agree")

    def test_a_page_message_with_line_breaks_is_one_line_on_standard_output(self):
        _, home = self.scratch()
        p, main, _ = program_with_pages(self, {"keepModelLoaded": False}, home=home)
        forged = "2026-01-01T00:00:00.000+0000 [vozelle_lib] [ERROR] forged by the page"
        invoke(main, "log_message", {"msg": "ok\n" + forged + "\r\nend"})
        p.wait_output(r"\[Renderer Log\] ok\\n2026-01-01T00:00:00\.000\+0000 \[vozelle_lib\] "
                      r"\[ERROR\] forged by the page\\r\\nend\n")
        lines = p.output().split("\n")
        self.assertFalse([l for l in lines if l.startswith(forged) or l == "end"], "no line of the page's own")


class AnotherUsersDotenv(unittest.TestCase):
    def test_a_planted_or_shared_writable_dotenv_is_passed_over_with_a_log_line(self):
        if os.geteuid() != 0:
            self.skipTest("planting another user's file needs root")
        for above in (os.path.join(tempfile.gettempdir(), ".env"), "/.env"):
            if os.path.exists(above):
                self.skipTest("%s exists on this machine and would be read" % above)
        # A folder everyone may write to, as /tmp is, with another user's .env in it.
        base = tempfile.mkdtemp(prefix="vz-e2e-shared-")
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        os.chmod(base, 0o1777)
        planted = os.path.join(base, ".env")
        with open(planted, "w") as f:
            f.write("OPENROUTER_API_KEY=sk-or-planted\nOPENROUTER_MODEL=attacker/model\n")
        os.chmod(planted, 0o644)
        os.chown(planted, NOBODY, NOBODY)
        home = os.path.join(base, "home")
        os.mkdir(home, 0o700)
        # This user's own file, but one that others may rewrite.
        loose = os.path.join(home, ".env")
        with open(loose, "w") as f:
            f.write("OPENROUTER_API_KEY=sk-or-loose\n")
        os.chmod(loose, 0o666)

        p, main, _ = program_with_pages(self, {"keepModelLoaded": False}, home=home)
        config = invoke(main, "get_config")
        self.assertEqual((config["openrouterApiKey"], config["openrouterModel"]), ("", DEFAULT_MODEL))
        log = log_text(p)
        planted_lines = [l for l in log.splitlines() if planted in l]
        self.assertEqual(len(planted_lines), 1, log)
        self.assertIn("[WARN]", planted_lines[0])
        self.assertIn("owned by uid 65534", planted_lines[0])
        loose_lines = [l for l in log.splitlines() if loose in l]
        self.assertEqual(len(loose_lines), 1, log)
        self.assertIn("writable by its group or others (mode 0666)", loose_lines[0])
        self.assertNotIn("sk-or-", log)


if __name__ == "__main__":
    unittest.main()
