#!/usr/bin/env python3
"""Plants one-line faults one at a time in a copy of the tree, rebuilds,
runs the whole suite (stopping at the first failure), records the result,
and restores the file. The copy and its build are in build-mutation/, so
that the worktree stays free for edits meanwhile.

Usage: tools/mutation/mutate.py MUTANTS [ID...]
MUTANTS lines: id|file|line|old|new (see mutant_line.py). Results go to
build-mutation/results.txt, each build's and run's output to
build-mutation/log-ID.*; a mutant whose `old` text is not where its line says
(on that line, or on exactly one line when none is given) is recorded there
as BADMUTANT with the reason, and not built."""
import os, shutil, subprocess, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import classify
from mutant_line import BadMutant, apply, parse_mutant
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
here = os.path.join(root, "build-mutation")
os.makedirs(here, exist_ok=True)
tree = os.path.join(here, "tree")
build = os.path.join(here, "build")
results = os.path.join(here, "results.txt")

def sync():
    # Copies the files that differ, so that make sees exactly what changed.
    files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=root,
                           check=True, capture_output=True).stdout.decode().split("\0")
    for f in files:
        if not f or not os.path.isfile(os.path.join(root, f)):
            continue
        src, dst = os.path.join(root, f), os.path.join(tree, f)
        if os.path.exists(dst) and open(src, "rb").read() == open(dst, "rb").read():
            continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst)
        os.utime(dst)

def sh(cmd, log):
    with open(log, "w") as f:
        return subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT).returncode

def main():
    mutants = [m for m in map(parse_mutant, open(sys.argv[1])) if m]
    wanted = set(sys.argv[2:])
    sync()
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", tree, "-B", build, "-DDOVAVURE_TESTS=ON",
                        "-DDOVAVURE_WERROR=ON", "-DDOVAVURE_SANITIZE=OFF"], check=True,
                       stdout=subprocess.DEVNULL)
    for mutant in mutants:
        mid, path, line, old, new = mutant
        if wanted and mid not in wanted:
            continue
        target = os.path.join(tree, path)
        try:
            # The copy keeps files the worktree no longer has: ask the worktree.
            if not os.path.isfile(os.path.join(root, path)):
                raise BadMutant("no such file")
            original = open(target).read().split("\n")
            mutated, number = apply(original, line, old, new)
        except BadMutant as e:
            where = f"{path}:{line}" if line else path
            line_out = f"{mid}|{where}|{old} -> {new}|BADMUTANT ({e})"
            print(line_out, flush=True)
            with open(results, "a") as r:
                r.write(line_out + "\n")
            continue
        line = str(number)
        open(target, "w").write("\n".join(mutated))
        t0 = time.time()
        log = os.path.join(here, f"log-{mid}")
        try:
            if sh(["cmake", "--build", build, "-j2"], log + ".build") != 0:
                outcome = "NOBUILD"
            else:
                sh(["ctest", "--test-dir", build, "--stop-on-failure", "-j2", "--timeout", "120"],
                   log + ".test")
                outcome = classify.outcome(mid, here)
        finally:
            open(target, "w").write("\n".join(original))
        line_out = f"{mid}|{path}:{line}|{old} -> {new}|{outcome}|{time.time()-t0:.0f}s"
        print(line_out, flush=True)
        with open(results, "a") as r:
            r.write(line_out + "\n")
    # Leave the copy's build at the original state.
    sh(["cmake", "--build", build, "-j2"], os.path.join(here, "log-restore"))

main()
