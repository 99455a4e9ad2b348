import time
import unittest

from vzharness import Program, close_request, program_with_pages, seen, wait_for


class FirstRun(unittest.TestCase):
    def test_settings_window_opens_centred_on_first_run(self):
        p = Program().start()
        self.addCleanup(p.cleanup)
        main = p.window("Vozelle")
        info = wait_for(lambda: (lambda i: i if i["mapped"] and i["width"] == 820 and i["x"] > 0 else None)(main.info()),
                        what="main shown at 820 x 560")
        self.assertEqual((info["width"], info["height"]), (820, 560))
        self.assertEqual((info["x"], info["y"]), ((1920 - 820) // 2, (1080 - 560) // 2))
        from vzharness import windows_named
        self.assertFalse([w for w in windows_named("Overlay") if w.info()["mapped"]])


class LaterRuns(unittest.TestCase):
    def test_hidden_window_close_and_second_launch(self):
        p = Program(settings={"onboarded": True}).start()
        self.addCleanup(p.cleanup)
        main = p.window("Vozelle")
        wait_for(lambda: main.info()["width"] == 820 and not main.info()["mapped"],
                 what="main hidden at 820 x 560")
        time.sleep(1)
        self.assertFalse(main.info()["mapped"], "later runs keep the settings window hidden")

        # A second launch ends at once and brings the settings window up.
        again = p.launch_again("--some", "argument")
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        info = wait_for(lambda: (lambda i: i if i["mapped"] else None)(main.info()),
                        what="main shown by the second launch")
        self.assertEqual((info["width"], info["height"]), (820, 560))

        # Closing only hides it; the process and the same window live on.
        close_request(main)
        wait_for(lambda: not main.info()["mapped"], what="main hidden after close")
        time.sleep(0.5)
        self.assertTrue(p.alive())
        self.assertEqual(p.window("Vozelle").wid, main.wid)
        p.launch_again()
        wait_for(lambda: main.info()["mapped"], what="main shown again")


class SecondLaunch(unittest.TestCase):
    def test_second_launch_navigates_the_settings_page_to_inicio(self):
        p, main, _ = program_with_pages(self, {})
        self.assertFalse(seen(main, "navigate"))
        again = p.launch_again("ignored", "--args")
        self.assertEqual(again.returncode, 0)
        nav = wait_for(lambda: seen(main, "navigate"), what="navigate")
        self.assertEqual(nav, [["navigate", {"pane": "inicio"}]])
        self.assertEqual(p.window("Vozelle").info()["width"], 820)


class SystemPane(unittest.TestCase):
    def test_the_page_reads_the_release_version(self):
        _, main, _ = program_with_pages(self, {"model": "base"})
        self.assertEqual(main.evaluate("window.api.getAppInfo()"),
                         {"pasteLastHotkey": "CommandOrControl+Alt+V", "platform": "linux",
                          "version": "1.33.1"})
        wait_for(lambda: main.evaluate("document.getElementById('nav-version').textContent") == "v1.33.1",
                 what="the version in the navigation footer")
        text = main.evaluate("window.api.getDiagnostics()")
        self.assertEqual(text.split("\n")[:2],
                         ["Vozelle 1.33.1 \u00b7 linux",
                          "modelo=base refinar=false detector=true modelo_carregado=true"])


if __name__ == "__main__":
    unittest.main()
