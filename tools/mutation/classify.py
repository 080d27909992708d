#!/usr/bin/env python3
"""The outcome of each mutant from its logs: the first test that failed, or
SURVIVED when every test passed."""
import glob, os, re, sys
def outcome(mid, here=os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "build-mutation")):
    b = os.path.join(here, f"log-{mid}.build")
    t = os.path.join(here, f"log-{mid}.test")
    if not os.path.exists(t):
        return "NOBUILD" if os.path.exists(b) else "NOTRUN"
    text = open(t).read()
    failed = re.findall(r"^\s+\d+ - (\S+) \((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Child aborted|Not Run)\)", text, re.M)
    if failed:
        return "CAUGHT " + failed[0][0] + ("" if failed[0][1] == "Failed" else " (" + failed[0][1] + ")")
    if "100% tests passed" in text:
        return "SURVIVED"
    return "UNKNOWN"
if __name__ == "__main__":
    for mid in sys.argv[1:]:
        print(mid, outcome(mid))
