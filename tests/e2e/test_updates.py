"""Self-update end to end: the program at version A finds version B, made by scripts/release, on a
loopback https feed whose certificate comes from a CA made for this run, downloads and verifies
it, and installs it: on request with a restart into B, or at exit without one."""
import filecmp
import http.server
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import vzharness
from vzharness import BIN, wait_for

SOURCE = os.environ.get("VZ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
KEYS = os.environ["VZ_TEST_UPDATE_DIR"]
VERSION_A = os.environ["VZ_TEST_VERSION_A"]
VERSION_B = os.environ["VZ_TEST_VERSION_B"]


def stage(folder, program):
    """A build's program folder: the program and the two companions."""
    os.makedirs(folder)
    shutil.copy2(os.path.join(BIN, program), os.path.join(folder, "vozelle"))
    for companion in ("whisper-server", "whisper-cli"):
        shutil.copy2(os.path.join(BIN, companion), os.path.join(folder, companion))
    if os.path.isdir(os.path.join(BIN, "resources")):
        shutil.copytree(os.path.join(BIN, "resources"), os.path.join(folder, "resources"))


def running_from(root):
    """Pids of processes whose executable lies below `root`, with that executable."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
        except OSError:
            continue
        if exe.startswith(root + os.sep):
            found[int(pid)] = exe
    return found


class Feed:
    """An https server on 127.0.0.1 serving a release folder: latest.json at the manifest path,
    everything else under /releases/."""

    def __init__(self, root):
        self.root = root
        self.requests = []
        d = os.path.join(root, "tls")
        os.makedirs(d)
        ext = os.path.join(d, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        for cmd in (
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
             "-out", "ca.pem", "-days", "2", "-subj", "/CN=vozelle-e2e-ca",
             "-addext", "basicConstraints=critical,CA:TRUE"],
            ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
             "-out", "server.csr", "-subj", "/CN=127.0.0.1"],
            ["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", ext],
        ):
            subprocess.run(cmd, cwd=d, check=True, capture_output=True)
        self.ca = os.path.join(d, "ca.pem")
        self.release = os.path.join(root, "release")
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                feed.requests.append(self.path)
                if self.path == "/tools/vozelle/latest.json":
                    name = "latest.json"
                elif self.path.startswith("/releases/"):
                    name = os.path.basename(self.path)
                else:
                    name = None
                path = os.path.join(feed.release, name) if name else None
                if not path or not os.path.isfile(path):
                    self.send_error(404)
                    return
                with open(path, "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.base = "https://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def publish(self, folder, version, out=None):
        subprocess.run([os.path.join(SOURCE, "scripts", "release"), "--from", folder,
                        "--version", version, "--key", os.path.join(KEYS, "test.key"),
                        "--base-url", self.base + "/releases", "--out", out or self.release],
                       check=True, capture_output=True)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class UpdateTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vz-e2e-update-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.feed = Feed(self.root)
        self.addCleanup(self.feed.stop)
        stage(os.path.join(self.root, "next"), "vozelle-test-b")
        self.feed.publish(os.path.join(self.root, "next"), VERSION_B)
        # A's folder as users have it: unpacked from A's own release package.
        stage(os.path.join(self.root, "build-a"), "vozelle-test-a")
        first = os.path.join(self.root, "release-a")
        self.feed.publish(os.path.join(self.root, "build-a"), VERSION_A, out=first)
        self.app = os.path.join(self.root, "app")
        os.makedirs(self.app)
        subprocess.run(["tar", "-xzf", os.path.join(first, "vozelle-%s-linux-x86_64.tar.gz"
                                                    % VERSION_A), "-C", self.app], check=True)

    def start_a(self, **kw):
        env = {"VOZELLE_TEST_UPDATE_BASE": self.feed.base, "VOZELLE_TEST_UPDATE_CA": self.feed.ca}
        return vzharness.program_with_pages(self, kw.pop("settings", {}), env=env,
                                            exe=os.path.join(self.app, "vozelle"), **kw)

    def test_install_update_swaps_the_folder_and_restarts_into_b(self):
        p, main, _ = self.start_a()
        self.assertEqual(main.evaluate("window.__VOZELLE__.invoke('get_app_info')")["version"],
                         VERSION_A)
        status = main.evaluate("window.__VOZELLE__.invoke('check_for_updates')")
        self.assertEqual(list(status), ["current", "latest", "url", "newer", "ready", "error"])
        self.assertEqual(status, {"current": VERSION_A, "latest": VERSION_B,
                                  "url": "https://127.0.0.1/vozelle/releases", "newer": True,
                                  "ready": True, "error": None})
        self.assertIn("/releases/vozelle-%s-linux-x86_64.tar.gz" % VERSION_B, self.feed.requests)
        # Pending: asked again, it answers without a request.
        asked = len(self.feed.requests)
        again = main.evaluate("window.__VOZELLE__.invoke('check_for_updates')")
        self.assertTrue(again["ready"])
        self.assertEqual(len(self.feed.requests), asked)

        old_pid = p.proc.pid
        try:
            out = main.settle("window.__VOZELLE__.invoke('install_update')")
            self.assertNotIn("rejected", out)
        except (OSError, RuntimeError, ValueError):
            pass  # the program quit for its restart while the reply was on its way
        port = int(p.env["QTWEBENGINE_REMOTE_DEBUGGING"].rsplit(":", 1)[1])
        import cdp

        def b_page():
            # While A goes down and B comes up, the DevTools port may answer half-way.
            try:
                page = cdp.page_for(port, "/index.html")
                if not page:
                    return None
                page.wait_loaded(timeout=5)
                return page if page.evaluate(
                    "window.__VOZELLE__.invoke('get_app_info')")["version"] == VERSION_B else None
            except (Exception, AssertionError):
                return None
        page = wait_for(b_page, timeout=90, what="version B answering")
        self.assertEqual(page.evaluate("window.__VOZELLE__.invoke('get_app_info')")["version"],
                         VERSION_B)
        # One instance, B's program in the original folder.
        self.assertTrue(filecmp.cmp(os.path.join(self.app, "vozelle"),
                                    os.path.join(BIN, "vozelle-test-b"), shallow=False))
        time.sleep(1)
        programs = {pid: exe for pid, exe in running_from(self.root).items()
                    if os.path.basename(exe) == "vozelle"}
        self.assertEqual(list(programs.values()), [os.path.join(self.app, "vozelle")])
        self.assertIn(old_pid, programs, "the new version runs in the old one's place")
        self.assertIn("[updates] installing %s" % VERSION_B, p.output())
        # A second launch still finds the one instance and leaves it alone.
        self.assertEqual(p.launch_again().returncode, 0)
        self.assertEqual(len([e for e in running_from(self.root).values()
                              if os.path.basename(e) == "vozelle"]), 1)
        # The folder the install moved aside goes once B has started.
        wait_for(lambda: not os.path.exists(self.app + ".previous"), timeout=30,
                 what="the previous folder to go")

    def test_quitting_with_an_update_pending_installs_it_and_stops_the_server(self):
        p, main, _ = self.start_a(settings={"keepModelLoaded": True, "model": "tiny"},
                                  model_phrase="bom dia")
        server = os.path.join(self.app, "whisper-server")
        wait_for(lambda: server in running_from(self.root).values(), timeout=120,
                 what="the recognition server")
        status = main.evaluate("window.__VOZELLE__.invoke('check_for_updates')")
        self.assertTrue(status["ready"], status)
        p.proc.send_signal(signal.SIGTERM)
        p.proc.wait(timeout=60)
        self.assertIn("[updates] installing %s" % VERSION_B, p.output())
        self.assertTrue(filecmp.cmp(os.path.join(self.app, "vozelle"),
                                    os.path.join(BIN, "vozelle-test-b"), shallow=False))
        time.sleep(1)
        self.assertEqual(running_from(self.root), {}, "no program and no server keeps running")


if __name__ == "__main__":
    unittest.main()
