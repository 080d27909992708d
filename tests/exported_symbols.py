#!/usr/bin/env python3
"""What the shared library exports: the functions that karv.h declares, each
under a version node, and nothing else; the Windows export list and the
linker's version script name the same functions.

Usage: exported_symbols.py LIBKARV.SO KARV.H KARV.MAP KARV.DEF
"""
import re
import subprocess
import sys


def declared(header):
    text = open(header).read()
    return set(re.findall(r"^KARV_API\b[^;(]*?\b(karv_\w+)\(", text, re.M))


def main():
    library, header, version_script, def_file = sys.argv[1:5]
    functions = declared(header)
    if len(functions) < 30:
        sys.exit("%s: only %d functions found: is the pattern stale?" % (header, len(functions)))
    output = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                            capture_output=True, text=True).stdout
    problems = []
    exported = set()
    nodes = set()
    for line in output.splitlines():
        fields = line.split()
        kind, symbol = fields[-2], fields[-1]
        if kind == "A":  # a version node
            nodes.add(symbol)
            continue
        name, _, node = symbol.partition("@@")
        if not node:
            problems.append("%s is exported without a version node" % symbol)
        elif kind != "T":
            problems.append("%s is exported, but is no function (%s)" % (symbol, kind))
        exported.add(name)
    for name in sorted(exported - functions):
        problems.append("%s is exported, but karv.h does not declare it" % name)
    for name in sorted(functions - exported):
        problems.append("%s is declared in karv.h, but not exported" % name)
    if not nodes or any(not n.startswith("KARV_") for n in nodes):
        problems.append("version nodes: %s" % sorted(nodes))
    listed = set(re.findall(r"^\s+(karv_\w+)\s*$", open(def_file).read(), re.M))
    if listed != functions:
        problems.append("%s lists %s, karv.h declares %s" % (
            def_file, sorted(listed ^ functions), "the others"))
    scripted = set(re.findall(r"^\s+(karv_\w+);", open(version_script).read(), re.M))
    if scripted != functions:
        problems.append("%s differs from karv.h in %s" % (version_script,
                                                          sorted(scripted ^ functions)))
    for p in problems:
        print(p)
    if problems:
        sys.exit(1)
    print("%d functions exported under %s" % (len(exported), ", ".join(sorted(nodes))))


main()
