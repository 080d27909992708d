#!/usr/bin/python3
"""Python's karv.Writer.add_file against zipfile.ZipFile.write (ZIP_STORED):
every file of a tree added by its path, in sorted order, then the archive
committed (the zip closed). Rounds are paired and interleaved, the first way
rotating; before every timed run both outputs are deleted and `sync` run, so
that no run pays for another's writeback. The source tree is warm after a
warm-up round. Prints the median of the per-round ratios with its range and
each way's median time; both archives must hold the tree's bytes (checked
in the warm-up round). Fails nobody.

Usage: bench/python_write.py LIBKARV TREE [WORK_DIR]
       (bench/run --python-write builds the library and the small tree, and
       calls it)
Environment: BENCH_RUNS counted rounds (default 9).
"""
import os
import statistics
import sys
import tempfile
import time
import zipfile

LIBRARY, TREE = sys.argv[1], sys.argv[2]
WORK = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="karv-python-write")
RUNS = int(os.environ.get("BENCH_RUNS", "9"))
os.environ["KARV_LIBRARY"] = LIBRARY
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import karv  # noqa: E402

archive = os.path.join(WORK, "write.karv")
stored = os.path.join(WORK, "write.zip")
files = []
for root, _, found in os.walk(TREE):
    for f in found:
        path = os.path.join(root, f)
        files.append((os.path.relpath(path, TREE).replace(os.sep, "/"), path))
files.sort()
total = sum(os.path.getsize(p) for _, p in files)


def clean():
    for p in (archive, stored):
        if os.path.exists(p):
            os.remove(p)
    os.sync()


def karv_way():
    start = time.perf_counter()
    with karv.Writer(archive) as w:
        add = w.add_file
        for name, path in files:
            add(name, path)
    return time.perf_counter() - start


def zip_way():
    start = time.perf_counter()
    with zipfile.ZipFile(stored, "w", zipfile.ZIP_STORED) as z:
        write = z.write
        for name, path in files:
            write(path, name)
    return time.perf_counter() - start


def check(way):
    opened = karv.open(archive) if way == "karv" else zipfile.ZipFile(stored)
    with opened as a:
        for name, path in files:
            with open(path, "rb") as f:
                if a.read(name) != f.read():
                    sys.exit("bench/python_write.py: %s did not hold %s whole" % (way, name))


ways = [("karv", karv_way), ("zipfile", zip_way)]
times = {w: [] for w, _ in ways}
ratios = []
for round_number in range(RUNS + 1):
    first = round_number % len(ways)
    results = {}
    for w, run in ways[first:] + ways[:first]:
        clean()
        results[w] = run()
        if round_number == 0:
            check(w)
    if round_number == 0:
        continue  # warm-up
    for w in results:
        times[w].append(results[w])
    ratios.append(results["karv"] / results["zipfile"])
clean()

ratios.sort()
q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
print("python %s, %d files, %.1f MiB, %d rounds" %
      (sys.version.split()[0], len(files), total / (1 << 20), RUNS))
print("Writer.add_file / ZipFile.write: median %.2f (quartiles %.2f to %.2f)" % (
    statistics.median(ratios), q[0], q[2]))
for w in times:
    t = statistics.median(times[w])
    print("  %-8s median %.3f s, %.1f us a file" % (w, t, t * 1e6 / len(files)))
print("(target: Writer.add_file / ZipFile.write <= 0.6)")
