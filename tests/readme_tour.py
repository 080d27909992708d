#!/usr/bin/env python3
"""Runs the README's tour and compares what each command prints with the
output the README shows under it, so that the first thing a user reads stays
true.

Usage: readme_tour.py README BIN_DIR...   (BIN_DIRs go first on PATH)
"""
import os
import subprocess
import sys
import tempfile


def tour(readme):
    """The (command, expected output) pairs of the tour's console block."""
    lines = open(readme, encoding="utf-8").read().split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("<!-- tour"))
    end = next(i for i, line in enumerate(lines) if line.startswith("<!-- end of tour"))
    block = [line for line in lines[start + 1:end] if not line.startswith("```")]
    steps = []
    for line in block:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif not steps:
            raise SystemExit("the tour's block starts with output, not a command")
        else:
            steps[-1][1].append(line)
    return steps


def main():
    readme, bin_dirs = sys.argv[1], [os.path.abspath(d) for d in sys.argv[2:]]
    env = dict(os.environ, PATH=os.pathsep.join(bin_dirs + [os.environ.get("PATH", "")]))
    steps = tour(readme)
    if len(steps) < 3:
        raise SystemExit(f"the tour has {len(steps)} commands: its markers are lost")
    failed = 0
    with tempfile.TemporaryDirectory() as work:
        for command, expected in steps:
            run = subprocess.run(["bash", "-c", command], cwd=work, env=env,
                                 capture_output=True, text=True, timeout=60)
            got = run.stdout.rstrip("\n").split("\n") if run.stdout else []
            if run.returncode != 0 or got != expected:
                failed += 1
                print(f"$ {command}\n  status {run.returncode}\n  expected: {expected}\n"
                      f"  got:      {got}\n  stderr: {run.stderr}")
    if failed:
        raise SystemExit(f"{failed} of the tour's {len(steps)} commands differ from the README")
    print(f"the tour's {len(steps)} commands print what the README shows")


if __name__ == "__main__":
    main()
