#!/usr/bin/env python3
"""karv view's figures: /api/entries and page-ready on a tree of 50,000
files (the table's capacity), and a large entry through /files against
curl reading the loose file (curl file://). Prints figures; fails nobody.

Usage: bench/view.py KARV DOVAVURE [WORK_DIR]   (python3-selenium, chromium
and curl for the page and the download)
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

KARV, DOVAVURE = sys.argv[1], sys.argv[2]
WORK = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="karv-view-bench")
RUNS = int(os.environ.get("BENCH_RUNS", "5"))


def median_range(times):
    times = sorted(times)
    return "median %.3f s (%.3f to %.3f, %d runs)" % (statistics.median(times), times[0], times[-1], len(times))


def tree_of_max(root):
    if os.path.isdir(root):
        return
    for d in range(100):
        os.makedirs(os.path.join(root, "d%02d" % d))
        for f in range(500):
            with open(os.path.join(root, "d%02d" % d, "f%03d.bin" % f), "wb") as out:
                out.write(b"x" * ((d * 500 + f) % 2048))


def serve(archive):
    proc = subprocess.Popen([KARV, "view", archive], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    url = proc.stdout.readline().decode().strip()
    return proc, url


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)
    proc.stdout.close()


def curl_time(url, out):
    r = subprocess.run(["curl", "-s", "-o", out, "-w", "%{time_total}", url], capture_output=True, text=True, check=True)
    return float(r.stdout)


def main():
    os.makedirs(WORK, exist_ok=True)
    tree = os.path.join(WORK, "max")
    tree_of_max(tree)
    archive = os.path.join(WORK, "max.karv")
    subprocess.run([DOVAVURE, archive, tree], check=True, stdout=subprocess.DEVNULL)
    proc, url = serve(archive)
    base, token = url.split("/?token=")
    try:
        api = [curl_time(base + "/api/entries?token=" + token, os.devnull) for _ in range(RUNS)]
        print("/api/entries, 50,000 entries:", median_range(api))
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
            ready = []
            for run in range(RUNS):
                options = webdriver.ChromeOptions()
                options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
                for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--window-size=1400,900", "--user-data-dir=" + os.path.join(WORK, "profile%d" % run)]:
                    options.add_argument(flag)
                driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=options)
                try:
                    start = time.monotonic()
                    driver.get(url)
                    while driver.execute_script("return document.body.dataset.state") != "ready":
                        time.sleep(0.01)
                    ready.append(time.monotonic() - start)
                finally:
                    driver.quit()
            print("page ready, 50,000 entries (from the request of the page):", median_range(ready))
        except ImportError:
            print("page ready: python3-selenium is not installed")
    finally:
        stop(proc)

    # A large entry: 512 MiB, through /files against curl of the loose file.
    big_tree = os.path.join(WORK, "big")
    if not os.path.isdir(big_tree):
        os.makedirs(big_tree)
        with open(os.path.join(big_tree, "big.bin"), "wb") as out:
            block = os.urandom(1 << 20)
            for _ in range(512):
                out.write(block)
    big = os.path.join(WORK, "big.karv")
    subprocess.run([DOVAVURE, big, big_tree], check=True, stdout=subprocess.DEVNULL)
    proc, url = serve(big)
    base, token = url.split("/?token=")
    try:
        served, loose = [], []
        for _ in range(RUNS):
            served.append(curl_time(base + "/files/big.bin?token=" + token, os.devnull))
            loose.append(curl_time("file://" + os.path.join(big_tree, "big.bin"), os.devnull))
        print("512 MiB through /files:", median_range(served))
        print("512 MiB, curl of the loose file:", median_range(loose))
        print("ratio of the medians: %.2f" % (statistics.median(served) / statistics.median(loose)))
    finally:
        stop(proc)


main()
