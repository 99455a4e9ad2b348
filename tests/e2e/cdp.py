"""A small DevTools-protocol client (WebSocket over loopback, standard library only) to run
script in the program's pages, the way a page's own code would."""
import base64
import json
import os
import socket
import struct
import urllib.request


class Rejected(Exception):
    pass


class Page:
    def __init__(self, ws_url):
        assert ws_url.startswith("ws://127.0.0.1:"), ws_url
        hostport, path = ws_url[len("ws://"):].split("/", 1)
        host, port = hostport.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=120)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((
            "GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, hostport, key)
        ).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert b" 101 " in head.split(b"\r\n")[0], head
        self.next_id = 0

    def _send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            header = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(header + mask + masked)

    def _recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise ConnectionError("devtools connection closed")
            buf += chunk
        return buf

    def _recv(self):
        message = b""
        while True:
            b0, b1 = self._recv_exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._recv_exact(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._recv_exact(8))[0]
            message += self._recv_exact(n)
            if b0 & 0x80:
                return message.decode()

    def call(self, method, **params):
        self.next_id += 1
        self._send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(self._recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(reply["error"])
                return reply["result"]

    def evaluate(self, expression):
        """Runs the expression (awaiting a promise) and returns its JSON value; a rejected promise
        raises Rejected with its text."""
        out = self.settle(expression)
        if "rejected" in out:
            raise Rejected(out["rejected"])
        return out.get("value")

    def settle(self, expression):
        """Runs the expression; {"value": v} when it succeeds, {"rejected": text} when not."""
        wrapped = ("(async () => { try { return {value: await (%s)}; } "
                   "catch (e) { return {rejected: String(e && e.message || e)}; } })()" % expression)
        result = self.call("Runtime.evaluate", expression=wrapped, awaitPromise=True,
                           returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(result["exceptionDetails"])
        return result["result"]["value"]

    def wait_loaded(self, timeout=60):
        import time
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.evaluate("document.readyState === 'complete' && location.protocol === 'vozelle:' "
                             "&& typeof window.__VOZELLE__ === 'object'"):
                return self
            time.sleep(0.1)
        raise AssertionError("page did not load")


def pages(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/json" % port, timeout=10) as r:
        return json.load(r)


def page_for(port, url_suffix):
    try:
        listed = pages(port)
    except OSError:
        return None  # not listening yet
    for p in listed:
        if p.get("url", "").endswith(url_suffix) and p.get("webSocketDebuggerUrl"):
            return Page(p["webSocketDebuggerUrl"])
    return None
