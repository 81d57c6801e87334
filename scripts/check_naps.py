#!/usr/bin/python3
"""No short naps anywhere in the product.

A thread that has nothing to do blocks on its descriptor, its wake event or
its condition with the real deadline; it does not wake on the clock to
look. This check refuses, in the server and every layer below it:

  - usleep, nanosleep and sleep_for (sleep_ms and the clock's SleepMs are
    the program's pauses),
  - a pause of sleep_ms, SleepMs or sleep_until_stopped shorter than
    kShortMs, given as a number or as a constant of the file or its header
    (constexpr or const, at file scope or in the function; one whose value
    depends on the release level counts by its shorter choice),
  - a poll() time-out from 1 to kShortMs - 1 ms given as a number,

unless the line is named in scripts/short-naps.allow with its reason.
Prints each offending line as file:line and exits 1; exits 0 when there is
none. Usage: scripts/check_naps.py [checkout]
"""
import os
import re
import sys

K_SHORT_MS = 100
DIRS = ("server", "bus", "services", "devices", "logic", "foundation", "settings")
ALLOW = "scripts/short-naps.allow"

FORBIDDEN = re.compile(r"\b(usleep|nanosleep|sleep_for)\s*\(")
PAUSE = re.compile(r"\b(sleep_ms|SleepMs)\s*\(\s*(?:static_cast<[^>]+>\()?\s*([A-Za-z_0-9]+)\s*\)?\s*\)")
STOPPABLE = re.compile(r"\bsleep_until_stopped\s*\(\s*(?:[A-Za-z_][\w.()>-]*\s*,\s*)?([A-Za-z_0-9]+)\s*,")
POLL = re.compile(r"(?<![\w.>])(?:::)?poll\s*\([^;]*,\s*([0-9]+)\s*\)")
CONSTANT = re.compile(r"\b(?:constexpr|const)\s+[\w:]+\s+([A-Za-z_]\w*)\s*=\s*([^;{}]+?)\s*;")
CHOICE = re.compile(r"\?\s*([0-9]+)\s*:\s*([0-9]+)$")


def load_allow(top):
    """(file, fragment) pairs; every entry must give its reason."""
    entries = []
    path = os.path.join(top, ALLOW)
    if not os.path.exists(path):
        return entries, []
    bad = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            m = re.match(r"^(\S+?):\s*(.+?)\s+#\s*(.*)$", line)
            if not m or not m.group(3).strip():
                bad.append(f"{ALLOW}:{n}: an entry is 'file: text of the line  # reason'")
                continue
            entries.append((m.group(1), m.group(2)))
    return entries, bad


def constant_value(expr):
    """A number, or the shorter of two numbers a condition chooses from."""
    if expr.isdigit():
        return int(expr)
    m = CHOICE.search(expr)
    return min(int(m.group(1)), int(m.group(2))) if m else None


def constants(path):
    """The constant numbers of the header beside a file and of the file:
    {name: [(line, value)]}, the header's at line 0."""
    found = {}
    stem, _ = os.path.splitext(path)
    for p in (stem + ".h", path):
        if p == path or os.path.exists(p):
            with open(p, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in CONSTANT.finditer(text):
                value = constant_value(m.group(2))
                if value is not None:
                    line = text.count("\n", 0, m.start()) + 1 if p == path else 0
                    found.setdefault(m.group(1), []).append((line, value))
    return found


def short(arg, known, n):
    """A number, or the constant of that name defined last up to line n."""
    if arg.isdigit():
        return int(arg) < K_SHORT_MS
    above = [value for line, value in known.get(arg, []) if line <= n]
    return bool(above) and above[-1] < K_SHORT_MS


def check_file(path, allow):
    known = None
    hits = []
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    for n, line in enumerate(lines, 1):
        code = line.split("//", 1)[0]
        if not code.strip():
            continue
        why = None
        if FORBIDDEN.search(code):
            why = "sleeps outside the program's pauses"
        else:
            if known is None:
                known = constants(path)
            for rx in (PAUSE, STOPPABLE):
                for m in rx.finditer(code):
                    arg = m.group(m.lastindex)
                    if short(arg, known, n):
                        why = f"a pause of {arg} ms wakes on the clock"
            for m in POLL.finditer(code):
                if 0 < int(m.group(1)) < K_SHORT_MS:
                    why = f"a poll of {m.group(1)} ms wakes on the clock"
        if why is None:
            continue
        if any(path == f and frag in line for f, frag in allow):
            continue
        hits.append(f"check-naps: {path}:{n}: {why}: {line.strip()}")
    return hits


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    os.chdir(top)
    allow, bad = load_allow(top)
    hits = list(bad)
    for d in DIRS:
        for root, _, files in os.walk(d):
            for name in sorted(files):
                if name.endswith((".h", ".hpp", ".c", ".cc", ".cpp")):
                    hits += check_file(os.path.join(root, name), allow)
    for h in hits:
        print(h)
    if hits:
        print(f"check-naps: {len(hits)} short nap(s); block on the descriptor, the wake event or "
              f"the condition with the real deadline, or name the line in {ALLOW} with its reason")
        return 1
    print("check-naps: OK, no short naps")
    return 0


if __name__ == "__main__":
    sys.exit(main())
