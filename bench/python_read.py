#!/usr/bin/python3
"""Python's karv.Archive.read against zipfile.ZipFile.read (ZIP_STORED):
every file of a tree read by name, in one shuffled order (the same every
round), from an archive that dovavure wrote of the tree and from a stored
zip of the same files. Rounds are paired and interleaved, the first way
rotating; the page cache is warm for both after a warm-up round. Prints the
median of the per-round ratios with its range and each way's median time;
every way must return the same bytes. Fails nobody.

Usage: bench/python_read.py DOVAVURE LIBKARV TREE [WORK_DIR]
       (bench/run --python builds both and the small tree, and calls it)
Environment: BENCH_RUNS counted rounds (default 9).
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

DOVAVURE, LIBRARY, TREE = sys.argv[1], sys.argv[2], sys.argv[3]
WORK = sys.argv[4] if len(sys.argv) > 4 else tempfile.mkdtemp(prefix="karv-python-read")
RUNS = int(os.environ.get("BENCH_RUNS", "9"))
os.environ["KARV_LIBRARY"] = LIBRARY
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import karv  # noqa: E402

archive = os.path.join(WORK, "tree.karv")
stored = os.path.join(WORK, "tree.zip")
if os.path.exists(archive):
    os.remove(archive)
subprocess.run([DOVAVURE, archive, TREE], check=True, stdout=subprocess.DEVNULL)
names = []
for root, _, files in os.walk(TREE):
    for f in files:
        names.append(os.path.relpath(os.path.join(root, f), TREE))
names.sort()
with zipfile.ZipFile(stored, "w", zipfile.ZIP_STORED) as z:
    for n in names:
        z.write(os.path.join(TREE, n), n.replace(os.sep, "/"))
order = list(names)
random.Random(20240517).shuffle(order)
karv_names = [n.replace(os.sep, "/") for n in order]
zip_names = karv_names
total = sum(os.path.getsize(os.path.join(TREE, n)) for n in names)


def karv_way():
    with karv.open(archive) as a:
        read = a.read
        start = time.perf_counter()
        got = [read(n) for n in karv_names]
        return time.perf_counter() - start, got


def zip_way():
    with zipfile.ZipFile(stored) as z:
        read = z.read
        start = time.perf_counter()
        got = [read(n) for n in zip_names]
        return time.perf_counter() - start, got


ways = [("karv", karv_way), ("zipfile", zip_way)]
times = {w: [] for w, _ in ways}
ratios = []
for round_number in range(RUNS + 1):
    first = round_number % len(ways)
    results = {}
    for w, run in ways[first:] + ways[:first]:
        results[w] = run()
    if results["karv"][1] != results["zipfile"][1]:
        sys.exit("bench/python_read.py: the two ways read different bytes")
    if round_number == 0:
        continue  # warm-up
    for w in results:
        times[w].append(results[w][0])
    ratios.append(results["karv"][0] / results["zipfile"][0])

ratios.sort()
q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
print("python %s, %d files, %.1f MiB, shuffled, %d rounds" %
      (sys.version.split()[0], len(names), total / (1 << 20), RUNS))
print("Archive.read / ZipFile.read: median %.2f (quartiles %.2f to %.2f)" % (
    statistics.median(ratios), q[0], q[2]))
for w in times:
    t = statistics.median(times[w])
    print("  %-8s median %.3f s, %.1f us a file" % (w, t, t * 1e6 / len(names)))
print("(target: Archive.read / ZipFile.read <= 0.5)")
