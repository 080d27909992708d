#!/usr/bin/env python3
"""karv view as a program, over a socket: its first line, who may read,
ranges and a large entry through the HTTP library, the signals that end it,
and its command line.

Usage: view_server_test.py KARV DOVAVURE CASE
"""
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile

KARV, DOVAVURE, CASE = sys.argv[1], sys.argv[2], sys.argv[3]
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAILED:", what, file=sys.stderr)


def make_tree(root, files):
    for name, data in files.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def pack(tmp, name, files):
    tree = os.path.join(tmp, name + "-tree")
    make_tree(tree, files)
    archive = os.path.join(tmp, name + ".karv")
    subprocess.run([DOVAVURE, archive, tree], check=True, stdout=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL)
    return archive


class Server:
    """karv view running; its port and token from its first line."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([KARV, "view", *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.first = self.proc.stdout.readline().decode()
        m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_-]{16,})\n", self.first)
        check(m is not None, "first line: %r" % self.first)
        self.port = int(m.group(1)) if m else 0
        self.token = m.group(2) if m else ""

    def request(self, method, path, headers=None, token=True, host=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        if token:
            path += ("&" if "?" in path else "?") + "token=" + self.token
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host or "127.0.0.1:%d" % self.port)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        conn.endheaders()
        r = conn.getresponse()
        body = r.read() if method != "HEAD" else b""
        conn.close()
        return r.status, r, body

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = "hung"
        self.rest = self.proc.stdout.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status


def first_line_and_signals(tmp):
    archive = pack(tmp, "a", {"a.txt": b"hello\n"})
    tokens = set()
    for sig in (signal.SIGINT, signal.SIGTERM):
        s = Server(archive)
        tokens.add(s.token)
        status, _, body = s.request("GET", "/files/a.txt")
        check(status == 200 and body == b"hello\n", "a file served: %s %r" % (status, body))
        check(s.stop(sig) == 0, "exit status 0 after signal %d" % sig)
        check(s.rest == b"", "nothing but the first line: %r" % s.rest)
    check(len(tokens) == 2, "a new token every run")


def refusals(tmp):
    archive = pack(tmp, "a", {"a.txt": b"hello\n"})
    s = Server(archive)
    try:
        cases = [
            ("/api/entries", dict(token=False), 403),
            ("/api/entries", dict(), 200),
            ("/files/a.txt", dict(host="rebound.example:%d" % s.port), 403),
            ("/files/a.txt", dict(host="localhost:%d" % s.port), 200),
            ("/files/a.txt", dict(token=False, headers={"Cookie": "karv_token_%d=%s" % (s.port, s.token)}), 200),
            ("/files/a.txt", dict(token=False, headers={"Cookie": "karv_token_1=%s" % s.token}), 403),
            ("/files/..%2f..%2fetc%2fpasswd", dict(), 404),
        ]
        for path, kwargs, want in cases:
            status, r, body = s.request("GET", path, **kwargs)
            check(status == want, "%s %s: %d, not %d" % (path, kwargs, status, want))
            check(r.getheader("X-Content-Type-Options") == "nosniff", "nosniff on " + path)
        status, _, _ = s.request("POST", "/api/entries")
        check(status == 405, "POST: %d" % status)
    finally:
        check(s.stop() == 0, "exit status 0")


def ranges(tmp):
    data = bytes(range(256)) * 40
    archive = pack(tmp, "a", {"d/data.bin": data, "pic.png": b"\x89PNG\r\n\x1a\n"})
    s = Server(archive)
    try:
        for rng, status, body, content_range in [
            ("bytes=100-199", 206, data[100:200], "bytes 100-199/10240"),
            ("bytes=-10", 206, data[-10:], "bytes 10230-10239/10240"),
            ("bytes=10240-", 416, None, "bytes */10240"),
            ("lines=1-2", 416, None, None),  # the HTTP library's own answer
            (None, 200, data, None),
        ]:
            got, r, b = s.request("GET", "/files/D%5CDATA.BIN",
                                  headers={"Range": rng} if rng else {})
            check(got == status, "%s: status %d" % (rng, got))
            if body is not None:
                check(b == body, "%s: %d bytes, the right ones: %s" % (rng, len(b), b == body))
            check(r.getheader("X-Content-Type-Options") == "nosniff", "%s: nosniff" % rng)
            check(r.getheader("Content-Range") == content_range,
                  "%s: Content-Range %s" % (rng, r.getheader("Content-Range")))
        got, r, _ = s.request("HEAD", "/files/d/data.bin")
        check(got == 200 and r.getheader("Content-Length") == "10240", "HEAD: %d %s" % (got, r.getheader("Content-Length")))
        got, r, _ = s.request("GET", "/files/pic.png")
        check(r.getheader("Content-Type") == "image/png", "png type")
        check(r.getheader("Content-Security-Policy") == "sandbox", "sandbox")
        etag = r.getheader("ETag")
        got, _, _ = s.request("GET", "/files/pic.png", headers={"If-None-Match": etag})
        check(got == 304, "If-None-Match: %d" % got)
    finally:
        check(s.stop() == 0, "exit status 0")


def large_entry(tmp):
    # Past the length that is read whole before an answer: sent as read.
    big = os.urandom(1 << 20) * 20 + b"tail"
    archive = pack(tmp, "a", {"big.bin": big})
    s = Server(archive)
    try:
        got, r, body = s.request("GET", "/files/big.bin")
        check(got == 200 and body == big, "the large entry whole: %d, %d bytes" % (got, len(body)))
        # A range long enough to be sent as it is read.
        got, r, body = s.request("GET", "/files/big.bin", headers={"Range": "bytes=1000-"})
        check(got == 206 and body == big[1000:], "a range of it: %d, %d bytes" % (got, len(body)))
        # Cut short under the server while the answer is sent: it breaks,
        # never a whole answer of torn bytes.
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
        conn.request("GET", "/files/big.bin?token=" + s.token,
                     headers={"Host": "127.0.0.1:%d" % s.port})
        r = conn.getresponse()
        check(r.status == 200, "the answer begins: %d" % r.status)
        first = r.read(1 << 20)
        with open(archive, "r+b") as f:
            f.truncate(len(big) // 2)
        try:
            rest = r.read()
            check(len(first) + len(rest) < len(big), "cut short while sent: %d bytes" % (len(first) + len(rest)))
        except (http.client.IncompleteRead, ConnectionError):
            pass
        conn.close()
        # And once cut, an error before any byte.
        got, r, body = s.request("GET", "/files/big.bin")
        check(got == 500, "cut short: %d, %d bytes" % (got, len(body)))
    finally:
        check(s.stop() == 0, "exit status 0")


def command_line(tmp):
    archive = pack(tmp, "a", {"a.txt": b"hello\n"})
    for args, status, message in [
        (["--listen", "nonsense", archive], 2, "--listen takes HOST:PORT"),
        ([os.path.join(tmp, "missing.karv")], 1, "missing.karv"),
        ([], 2, "view takes"),
        (["--diff", archive], 2, "view --diff takes two"),
    ]:
        r = subprocess.run([KARV, "view", *args], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
        check(r.returncode == status, "%s: status %d" % (args, r.returncode))
        check(r.stdout == b"", "%s: nothing on standard output" % args)
        check(message in r.stderr.decode(), "%s: %r" % (args, r.stderr))
    # A port of the caller's choosing.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    s = Server("--listen", "127.0.0.1:%d" % port, archive)
    check(s.port == port, "listens on the port given: %d" % s.port)
    check(s.stop() == 0, "exit status 0")


CASES = {
    "FirstLineAndSignals": first_line_and_signals,
    "Refusals": refusals,
    "Ranges": ranges,
    "LargeEntry": large_entry,
    "CommandLine": command_line,
}

if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        CASES[CASE](tmp)
    sys.exit(1 if FAILURES else 0)
