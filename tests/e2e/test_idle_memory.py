"""What the idle program costs: both pages loaded and the microphone warm, with no recognition
server. The pages share one renderer, audio capture needs no process of its own, and no OpenGL
stack is loaded, so the whole program stays within its memory goal. The goal is checked on the
memory the program's processes hold privately: their proportional share (PSS) also depends on what
else on the machine maps the same libraries, so it is printed but not held to the goal."""
import time
import unittest

from proctree import pss_kb, role, tree, uss_kb
from vzharness import program_with_pages

GOAL_MB = 200


class IdleMemory(unittest.TestCase):
    def test_both_pages_and_a_warm_microphone_within_the_goal(self):
        flags = "--use-fake-device-for-media-stream --use-fake-ui-for-media-stream"
        p, main, overlay = program_with_pages(self, {"keepModelLoaded": False},
                                              {"QTWEBENGINE_CHROMIUM_FLAGS": flags})
        p.wait_output(r"\[Renderer Log\] .*Microfone pronto para gravação instantânea!")
        p.wait_output(r"\[Renderer Log\] .*settings window ready")
        time.sleep(3)
        pids = tree(p.proc.pid)
        roles = [role(pid) for pid in pids]
        self.assertEqual(roles.count("renderer"), 1, roles)
        self.assertFalse([r for r in roles if "Audio" in r], roles)
        with open("/proc/%d/maps" % p.proc.pid) as f:
            maps = f.read()
        for library in ("libLLVM", "swrast_dri", "libGLX_mesa"):
            self.assertNotIn(library, maps)
        pss = sum(pss_kb(pid) for pid in pids) / 1024
        private = sum(uss_kb(pid) for pid in pids) / 1024
        print("idle: %.1f MB PSS, %.1f MB private over %s" % (pss, private, ", ".join(roles)))
        self.assertLessEqual(private, GOAL_MB)


if __name__ == "__main__":
    unittest.main()
