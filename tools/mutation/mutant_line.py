"""One mutant: its line in a mutants file, and the fault it plants.

A line reads id|file|line|old|new: `old` is replaced once by `new` on that
line, or, with the line left empty, on the one line that holds it; a '|'
inside `old` or `new` is written '\\|'. Blank lines and lines that start
with '#' hold no mutant."""


class BadMutant(Exception):
    """The mutant's `old` text is not where its line says it is."""


def parse_mutant(line):
    """(id, file, line, old, new) from one line of a mutants file, or None
    for a blank line or a comment. `line` stays a string, empty when the
    mutant names no line."""
    text = line.rstrip("\n")
    if not text.strip() or text.startswith("#"):
        return None
    fields = text.split("|", 3)
    if len(fields) != 4:
        raise ValueError(f"not a mutant line: {text!r}")
    mid, path, number, rest = fields
    k = 0
    while True:
        k = rest.find("|", k)
        if k < 0:
            raise ValueError(f"{mid}: no '|' between old and new")
        if k == 0 or rest[k - 1] != "\\":
            break
        k += 1
    old = rest[:k].replace("\\|", "|")
    new = rest[k + 1:].replace("\\|", "|")
    return mid, path, number, old, new


def apply(lines, number, old, new):
    """Plants the fault in a file's lines (a list, left as it is). Returns
    the mutated lines and the 1-based line number the fault went on; raises
    BadMutant, with the reason, when `old` is not on the given line, or,
    with no line given, is on no line or on more than one."""
    if number == "":
        hits = [i for i, text in enumerate(lines) if old in text]
        if len(hits) != 1:
            raise BadMutant(f"{len(hits)} lines hold the pattern")
        i = hits[0]
    else:
        i = int(number) - 1
        if not 0 <= i < len(lines):
            raise BadMutant(f"no line {number}: the file has {len(lines)}")
        if old not in lines[i]:
            raise BadMutant(f"pattern not on line {number}")
    mutated = list(lines)
    mutated[i] = lines[i].replace(old, new, 1)
    return mutated, i + 1
