"""Reads the lists of ids that the server's headers keep as X-macro lists
(`#define LIST(X) X(name, id) ...`), so the tests take each id from the one
place the server takes it from instead of a copy of their own."""
import os
import re

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
_ROW = re.compile(r"\bX\(\s*(\w+)\s*,\s*(\d+)\s*\)")


def read_list(header, macro):
    """{name: id} of the rows of `macro` in header (a path from the checkout's
    top), in the order of the list."""
    with open(os.path.join(SOURCE, header), encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = next(i for i, line in enumerate(lines) if re.match(r"#define %s\(X\)" % re.escape(macro), line))
    rows = {}
    for line in lines[start + 1:]:
        for name, value in _ROW.findall(line):
            rows[name] = int(value)
        if not line.rstrip().endswith("\\"):
            break
    if not rows:
        raise ValueError("%s: no rows in %s" % (header, macro))
    return rows
