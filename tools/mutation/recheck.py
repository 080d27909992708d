#!/usr/bin/env python3
"""Applies one fault from a mutants file in the worktree itself, builds one
target, runs the tests that match a pattern, and restores the file.
Usage: recheck.py MUTANTS ID TARGET REGEX"""
import os, subprocess, sys
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
mfile, mid, target, regex = sys.argv[1:5]
for l in open(mfile):
    if l.startswith(mid + "|"):
        _, path, line, rest = l.rstrip("\n").split("|", 3)
        k = 0
        while True:
            k = rest.index("|", k)
            if rest[k - 1] != "\\":
                break
            k += 1
        old, new = rest[:k].replace("\\|", "|"), rest[k + 1:].replace("\\|", "|")
        break
p = os.path.join(root, path)
original = open(p).read()
lines = original.split("\n")
hits = [i for i, x in enumerate(lines) if old in x] if not line else [int(line) - 1]
assert len(hits) == 1, hits
lines[hits[0]] = lines[hits[0]].replace(old, new, 1)
open(p, "w").write("\n".join(lines))
try:
    b = subprocess.run(["cmake", "--build", os.path.join(root, "build"), "-j2", "--target", target],
                       capture_output=True, text=True)
    if b.returncode != 0:
        print(mid, "NOBUILD", b.stdout[-2000:])
    else:
        t = subprocess.run(["ctest", "--test-dir", os.path.join(root, "build"), "-R", regex],
                           capture_output=True, text=True)
        failed = [l.strip() for l in t.stdout.splitlines() if "(Failed)" in l or "(Timeout)" in l]
        print(mid, "CAUGHT by " + "; ".join(failed) if failed else "SURVIVED (" + regex + ")", flush=True)
finally:
    open(p, "w").write(original)
