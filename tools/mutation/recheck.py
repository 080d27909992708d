#!/usr/bin/env python3
"""Applies one fault from a mutants file in the worktree itself, builds one
target, runs the tests that match a pattern, and restores the file.
Usage: recheck.py MUTANTS ID TARGET REGEX"""
import os, subprocess, sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mutant_line import BadMutant, apply, parse_mutant
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
mfile, mid, target, regex = sys.argv[1:5]
found = [m for m in map(parse_mutant, open(mfile)) if m and m[0] == mid]
if not found:
    sys.exit(f"no mutant {mid} in {mfile}")
_, path, line, old, new = found[0]
p = os.path.join(root, path)
if not os.path.isfile(p):
    sys.exit(f"{mid} BADMUTANT ({path}: no such file)")
original = open(p).read()
try:
    mutated, _ = apply(original.split("\n"), line, old, new)
except BadMutant as e:
    sys.exit(f"{mid} BADMUTANT ({path}: {e})")
open(p, "w").write("\n".join(mutated))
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
