"""Prints the ctest entries one end-to-end script is split into, one per
line: a class of its own where the class shares a fixture between its tests
(setUpClass), else each test of it ("Class.test_name"). A long script then
runs as many short entries, side by side, and a loaded host's slowness is
spread over them instead of summing up to one entry's time-out.

Read from the script's text (it is not imported: importing would run it);
test methods inherited from a class of the same file count. Prints nothing
for a script it cannot read, which then stays one entry."""
import ast
import sys


def entries(path):
    try:
        tree = ast.parse(open(path, encoding="utf-8").read(), path)
    except (OSError, SyntaxError):
        return []
    classes = {c.name: c for c in tree.body if isinstance(c, ast.ClassDef)}

    def own(cls, pred):
        return [f.name for f in cls.body if isinstance(f, ast.FunctionDef) and pred(f.name)]

    def walk(cls, seen=()):
        """The class and its bases of this file, nearest first."""
        yield cls
        for b in cls.bases:
            if isinstance(b, ast.Name) and b.id in classes and b.id not in seen:
                yield from walk(classes[b.id], seen + (cls.name,))

    out = []
    for cls in classes.values():
        tests = []
        for c in walk(cls):
            tests += [t for t in own(c, lambda n: n.startswith("test")) if t not in tests]
        if not tests:
            continue
        if any(own(c, lambda n: n == "setUpClass") for c in walk(cls)):
            out.append(cls.name)
        else:
            out += ["%s.%s" % (cls.name, t) for t in tests]
    return out


if __name__ == "__main__":
    print("\n".join(entries(sys.argv[1])))
