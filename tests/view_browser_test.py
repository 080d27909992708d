#!/usr/bin/env python3
"""karv view's page in headless chromium: it gets ready, counts and filters,
previews a PNG at its natural size and a text, runs no script from a hostile
name or an HTML asset, follows #file=, shows the comparison of two archives,
and gets ready with 50,000 entries (the time is printed).

Usage: view_browser_test.py KARV DOVAVURE OUTPUT_DIRECTORY CASE
"""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

KARV, DOVAVURE, OUTPUT, CASE = sys.argv[1:5]
FAILURES = []
HANG_GUARD = 120  # seconds: a bound against a hang, not a measure


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAILED:", what, file=sys.stderr)


def png(width, height):
    """A PNG of width x height pixels, red and blue stripes."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + b"".join(b"\xff\0\0" if x % 2 else b"\0\0\xff" for x in range(width))
                    for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def pack(tmp, name, files):
    tree = os.path.join(tmp, name + "-tree")
    for rel, data in files.items():
        path = os.path.join(tree, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    archive = os.path.join(tmp, name + ".karv")
    subprocess.run([DOVAVURE, archive, tree], check=True, stdout=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL)
    return archive


class Viewer:
    def __init__(self, tmp, *args):
        self.proc = subprocess.Popen([KARV, "view", *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE)
        self.url = self.proc.stdout.readline().decode().strip()
        check(re.fullmatch(r"http://127\.0\.0\.1:\d+/\?token=[A-Za-z0-9_-]{16,}", self.url),
              "first line: %r" % self.url)
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--window-size=1400,900", "--user-data-dir=" + os.path.join(tmp, "profile")]:
            options.add_argument(flag)
        service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(HANG_GUARD)

    def open(self, fragment=""):
        start = time.monotonic()
        self.driver.get(self.url + fragment)
        state = self.wait(lambda: self.state() in ("ready", "error"))
        check(state and self.state() == "ready", "the page gets ready: %s" % self.state())
        return time.monotonic() - start

    def state(self):
        return self.driver.execute_script("return document.body.dataset.state")

    def data(self, key):
        return self.driver.execute_script("return document.body.dataset[arguments[0]]", key)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, condition, timeout=HANG_GUARD):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                if condition():
                    return True
            except Exception:  # an element not there yet
                pass
            time.sleep(0.05)
        return False

    def filter(self, text):
        box = self.driver.find_element(By.ID, "filter")
        box.clear()
        if text:
            box.send_keys(text)
        else:
            self.js("document.getElementById('filter').dispatchEvent(new Event('input'))")

    def close(self):
        try:
            self.driver.quit()
        finally:
            self.proc.send_signal(signal.SIGINT)
            check(self.proc.wait(timeout=30) == 0, "karv view exits 0 on SIGINT")
            self.proc.stdout.close()


HOSTILE = '<img src=x onerror="document.body.dataset.pwned=1">.txt'


def page(tmp):
    files = {
        "readme.txt": "Grüße, world\n".encode(),
        "img/logo.png": png(37, 23),
        "Sounds/beep.wav": b"RIFF\0\0\0\0WAVE",
        "data/blob.bin": bytes(range(256)),
        "evil.html": b"<script>document.title='pwned'</script><p>html asset</p>",
        HOSTILE: b"hostile",
        "quote\"'&.txt": b"q",
        "ctl\x01\x1b[31m.txt": b"c",
    }
    archive = pack(tmp, "page", files)
    v = Viewer(tmp, archive)
    try:
        seconds = v.open()
        print("page ready in %.2f s" % seconds)
        check(v.data("entries") == str(len(files)), "entries: %s" % v.data("entries"))
        check(v.data("matches") == str(len(files)), "matches: %s" % v.data("matches"))
        check(v.driver.find_element(By.ID, "treemap").is_displayed(), "the treemap is shown")
        # The filter: ASCII case folded, either separator.
        for text, count in [("IMG/", 1), ("img\\LOGO", 1), (".TXT", 4), ("nothing", 0), ("", 8)]:
            v.filter(text)
            check(v.wait(lambda: v.data("matches") == str(count), 10),
                  "filter %r: %s matches, not %d" % (text, v.data("matches"), count))
        # The hostile names are text: no element came of them, no script ran.
        names = v.js("return [...document.querySelectorAll('#list .row .name')].map(e => e.textContent)")
        check(HOSTILE in names, "the hostile name is listed as text: %r" % names)
        check("quote\"'&.txt" in names, "quotes listed as text")
        check(v.js("return document.querySelectorAll('#list img, #tree img').length") == 0,
              "no element made of a name")
        v.driver.get(v.url + "#file=" + "%3Cimg%20src%3Dx%20onerror%3D%22document.body.dataset.pwned%3D1%22%3E.txt")
        v.wait(lambda: v.state() == "ready")
        v.wait(lambda: "hostile" in v.driver.find_element(By.ID, "preview").text, 10)
        check(v.data("pwned") is None, "no script ran from a hostile name")
        check(v.js("return document.querySelectorAll('#preview img, #list img').length") == 0
              and v.driver.find_element(By.CSS_SELECTOR, "#preview h2").text == HOSTILE,
              "the hostile name previewed as text, no element made of it")

        # A PNG at its natural size, selected by the fragment (folded, '/').
        v.js("location.hash = '#file=IMG/LOGO.PNG'")
        check(v.wait(lambda: v.js("const i = document.querySelector('#preview img');"
                                  "return i && i.complete && i.naturalWidth > 0"), 20), "the PNG loads")
        size = v.js("const i = document.querySelector('#preview img');"
                    "return [i.naturalWidth, i.naturalHeight, i.getBoundingClientRect().width,"
                    " i.getBoundingClientRect().height]")
        check(size == [37, 23, 37, 23], "the PNG at its natural size: %s" % size)

        # A text, as UTF-8; clicking a row sets the fragment.
        v.filter("readme")
        v.wait(lambda: v.data("matches") == "1", 10)
        v.driver.find_element(By.CSS_SELECTOR, "#list .row").click()
        check(v.wait(lambda: v.driver.find_element(By.CSS_SELECTOR, "#preview pre").text
                     == "Grüße, world", 20), "the text previewed")
        check(v.js("return location.hash") == "#file=readme.txt", "selecting sets the fragment: %s" % v.js("return location.hash"))
        v.driver.save_screenshot(os.path.join(OUTPUT, "view-page.png"))

        # Anything else as a hex dump; audio as <audio>.
        v.js("location.hash = '#file=data%5Cblob.bin'")
        check(v.wait(lambda: v.driver.find_element(By.CSS_SELECTOR, "#preview pre.hex").text
                     .startswith("00000000  00 01 02 03"), 20), "the hex dump")
        v.js("location.hash = '#file=sounds/BEEP.wav'")
        check(v.wait(lambda: v.js("return !!document.querySelector('#preview audio')"), 20), "audio")

        # An HTML asset opened on its own runs no script (sandboxed).
        v.js("location.hash = '#file=evil.html'")
        check(v.wait(lambda: "<script>" in v.driver.find_element(By.CSS_SELECTOR, "#preview pre").text, 20),
              "the HTML asset shown as text")
        files_url = v.url.replace("/?token=", "/files/evil.html?token=")
        v.driver.get(files_url)
        time.sleep(0.5)
        check(v.driver.title != "pwned", "no script ran from the HTML asset")
        check("html asset" in v.driver.page_source, "the HTML asset was served")
    finally:
        v.close()


def diff(tmp):
    old = pack(tmp, "old", {"same.txt": b"same", "gone.txt": b"old only", "pic.png": png(4, 4),
                            "notes.txt": b"old text"})
    new = pack(tmp, "new", {"same.txt": b"same", "new.txt": b"new only", "pic.png": png(6, 4),
                            "notes.txt": b"new text", "more/x.bin": b"x"})
    v = Viewer(tmp, "--diff", old, new)
    try:
        v.open("#file=notes.txt")
        summary = v.js("const s = document.getElementById('diff-summary');"
                       "return [s.dataset.added, s.dataset.modified, s.dataset.deleted, s.hidden]")
        check(summary == ["2", "2", "1", False], "the diff summary: %s" % summary)
        check(v.data("entries") == "6", "entries: NEW's and the deleted: %s" % v.data("entries"))
        check(v.wait(lambda: [e.text for e in v.driver.find_elements(By.CSS_SELECTOR, "#preview .sides pre")]
                     == ["old text", "new text"], 20), "a modified text, old beside new")
        v.js("location.hash = '#file=pic.png'")
        check(v.wait(lambda: v.js("return [...document.querySelectorAll('#preview .sides img')]"
                                  ".map(i => i.naturalWidth).join()") == "4,6", 20),
              "a modified image, old beside new")
        rows = v.js("return [...document.querySelectorAll('#list .row')].map(r => r.className)")
        check(any("deleted" in r for r in rows) and any("added" in r for r in rows),
              "rows coloured by change: %s" % rows)
        v.driver.save_screenshot(os.path.join(OUTPUT, "view-diff.png"))
    finally:
        v.close()


def large(tmp):
    # 50,000 entries, the most an archive holds, in 500 directories.
    tree = os.path.join(tmp, "large-tree")
    for d in range(500):
        os.makedirs(os.path.join(tree, "dir%03d" % d))
        for f in range(100):
            with open(os.path.join(tree, "dir%03d" % d, "file%03d.dat" % f), "wb") as out:
                out.write(b"x" * (d + f))
    archive = os.path.join(tmp, "large.karv")
    subprocess.run([DOVAVURE, archive, tree], check=True, stdout=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL)
    v = Viewer(tmp, archive)
    try:
        seconds = v.open()
        print("50,000 entries: page ready in %.2f s" % seconds)
        check(v.data("entries") == "50000", "entries: %s" % v.data("entries"))
        rows = v.js("return document.querySelectorAll('#list .row').length")
        check(0 < rows < 200, "only the rows on screen are in the page: %d" % rows)
        v.filter("DIR499/")
        check(v.wait(lambda: v.data("matches") == "100", 30), "filter: %s" % v.data("matches"))
        v.driver.save_screenshot(os.path.join(OUTPUT, "view-large.png"))
    finally:
        v.close()


CASES = {"Page": page, "Diff": diff, "Large": large}

if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        CASES[CASE](tmp)
    sys.exit(1 if FAILURES else 0)
