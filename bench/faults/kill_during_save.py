#!/usr/bin/python3
"""Kills the real quorvan4 with SIGKILL in the middle of a save, starts it
again and checks that nothing on disk is torn.

Cases (each on its own temporary base directory):
  logd     a logger flush into "quorvan.db" (a panel's telegrams, then a
           transfer request, which flushes the queue first)
  logd_minute
           SIGKILL after the minute tick's commit and once more right after
           new telegrams: what came more than a minute before the kill is
           kept
  upload   an INI file a panel sends (message 60, temporary file + rename)
  main     "quorvan.ini" rewritten when a panel selects another
           configuration directory (message 65)
  debit    the unit values, "quorvan_debit_values.ini" (message 505, the
           same save the hourly tick makes)
  sysinfo  "sysinfo.ini", written at every start
  sowint   the summer/winter ring "quorvan_logic_so_wint.ini", saved when
           the logic daemon rebuilds its blocks (a changed logic file and a
           panel's change check, message 4)
  counter  the logic's counter file "quorvan_logic_gui_counter.ini" with
           the entries of 300 other blocks, rewritten when a run-time
           counter's run ends (a panel switches its input off)
  mail     alarm mails waiting for another try while their SMTP server is
           down: a stop (SIGTERM) must keep each one in the spool file
           (mode 0600) and end with status 0; a kill (SIGKILL) must leave
           the spool as the mails began to wait, and the next start must
           take them
  counter_stop  not a kill: 12 orderly stops (SIGTERM, SIGINT in debug
           mode) after pulses a panel saw counted; every count must be in
           the counter file after the stop
  counter_full  not a kill: a re-initialisation while the configuration
           directory (a small tmpfs in a private mount namespace, root) is
           full; the rebuilt counter must go on from its count
  counter_kill  a panel sends pulses to a counter (10 a second) and the
           server is killed at a random moment 20 to 130 s after its start:
           the counter file must hold every count but those of the last
           minute (--random N gives N + 3 kills)
  values_kill  a panel writes unit values (5 a second) and the server is
           killed at a random moment 20 to 130 s after its start: the
           values file must hold every value but those of the last minute
           (--random N gives N + 3 kills)
  values_full  not a kill: a re-initialisation while the configuration
           directory (a small tmpfs in a private mount namespace, root) is
           full; the rebuilt table must keep the values the panel wrote
           after the last save, and a stop once the disk has room stores
           them
  values_unreadable  not a kill: the unit file becomes a directory or
           a file over the reader's size limit after the values were
           saved; a panel's save, a re-initialisation and a stop must leave
           the values file as it was, the stop end with status 0, and the
           right unit file back, the next start must take the values

Round 1 places the kill precisely: strace attaches to the running server
and raises SIGKILL on the N-th rename/fsync/pwrite64/... of the save (its
-P filter keeps the database's system calls apart). Round 2 kills at a
random moment after the trigger. After every kill the files are checked as
the kill left them (INI parsed and compared with the old and the new
content, the database through a copy with `PRAGMA integrity_check` and its
row count), then the server must start again and the check is repeated.

Run by hand: bench/faults/kill_during_save.py --binary BUILD/quorvan4
[--cases logd,upload,...] [--random N] [--keep] [--smoke]. Needs strace and the
sqlite3 shell. Exit code 0 when every case held.
"""
import argparse
import contextlib
import glob
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import msgids  # noqa: E402
import quorvan_server as qs  # noqa: E402
import qvclient as qv  # noqa: E402
from fault_case import each_case  # noqa: E402

STARTED = "SCRIPT::open"  # the script daemon starts last
UNITS = ("[Light]\nEis_Typ=1\nAddr_Write=1:1:1\n\n[Setpoint]\nEis_Typ=5\nAddr_Write=16:0:1\n\n"
         "[Temp]\nEis_Typ=9\nAddr_Write=1:2:1\n")
LOGGING = ("[Global]\nImport_OK=1\nMaxInternalLog=0\n\n"
           "[LogChannel_0]\nUseIt=1\nm_eib_unit=Temp\nm_aktiv=1\nm_changes_only=1\n")
ATOMIC_CALLS = "fsync,fdatasync,rename,renameat,renameat2"
# The kill points of one atomic file save: the temporary file's sync, the
# rename and the directory's sync after it.
# glibc uses one of the rename calls, depending on the architecture.
RENAMES = "rename,renameat,renameat2"
ATOMIC_POINTS = [("fsync", 1), (RENAMES, 1), ("fsync", 2)]
LOG_TELEGRAMS = 300  # enough rows for a flush over several database pages


def log(msg):
    print(msg, flush=True)


# ------------------------------------------------------------------ checks

def parse_ini(text):
    """{section: {key: value}}; raises ValueError on a line that is neither."""
    out, cur = {}, None
    for n, line in enumerate(text.split("\n"), 1):
        if line == "":
            continue
        if line.startswith("[") and line.endswith("]"):
            cur = out.setdefault(line[1:-1], {})
        elif "=" in line and cur is not None:
            k, v = line.split("=", 1)
            cur[k] = v
        else:
            raise ValueError("line %d not INI: %r" % (n, line[:60]))
    return out


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def temp_leftovers(base):
    return sorted(os.path.relpath(p, base) for p in glob.glob(os.path.join(base, "**", "*.tmp??????"), recursive=True))


def read_db(db):
    """(integrity, rows) of the database, both read in one transaction:
    under SQLite's locks, so that no commit of a running server comes
    between them (or between the pages the check reads)."""
    sql = "BEGIN; PRAGMA integrity_check; SELECT 'rows ' || count(*) FROM knx_v2; COMMIT;"
    r = subprocess.run(["sqlite3", "-cmd", ".timeout 30000", db, sql], capture_output=True, text=True, timeout=60)
    lines = r.stdout.strip().splitlines()
    counted = [line[len("rows "):] for line in lines if line.startswith("rows ")]
    integrity = "\n".join(line for line in lines if not line.startswith("rows ")) or r.stderr.strip()
    rows = int(counted[0]) if counted and counted[0].isdigit() else (r.stderr.strip() or r.stdout.strip())
    return integrity, rows


def db_state(db, live):
    """(integrity, rows) of the database. While a server runs on it (live),
    it is read where it is, through SQLite: its files change under a copy,
    and its journal may go between a look and a copy. Otherwise (the server
    killed) it is read from a copy with its journal or write-ahead log, so
    the check itself does not roll the journal back or the log into the
    database before the server does; nothing changes them meanwhile."""
    if live:
        return read_db(db)
    scratch = tempfile.mkdtemp(prefix="qv_dbcheck_")
    try:
        copy = os.path.join(scratch, "quorvan.db")
        shutil.copy(db, copy)
        for suffix in ("-journal", "-wal"):
            if os.path.exists(db + suffix):
                shutil.copy(db + suffix, copy + suffix)
        return read_db(copy)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# ------------------------------------------------------------------ server

class Bench:
    def __init__(self, binary, keep):
        self.binary = binary
        self.keep = keep
        self.results = []  # (case, point, verdict, detail)

    def start(self, base, port, timeout=90):
        server = qs.QuorvanServer(self.binary, base, ["-port", str(port)]).start()
        if not server.wait_for(STARTED, timeout):
            server.stop()
            return None, "\n".join(server.output()[-30:])
        return server, ""

    @staticmethod
    def attach(pid, logfile, calls, inject, paths=()):
        """strace on every thread of pid, killing on the given call; returns
        once all threads are traced."""
        cmd = ["strace", "-f", "-y", "-o", logfile, "-e", "trace=" + calls, "-e", inject]
        for p in paths:
            cmd += ["-P", p]
        proc = subprocess.Popen(cmd + ["-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            tracers = []
            for status in glob.glob("/proc/%d/task/*/status" % pid):
                try:
                    with open(status) as f:
                        tracers += [ln.split()[1] for ln in f if ln.startswith("TracerPid:")]
                except OSError:
                    pass
            if tracers and all(t == str(proc.pid) for t in tracers):
                return proc
            time.sleep(0.05)
        proc.kill()
        raise RuntimeError("strace did not attach")

    @staticmethod
    def detach(proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)  # detaches and leaves the tracee running
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def record(self, case, point, verdict, detail=""):
        self.results.append((case, point, verdict, detail))
        log("  %-8s %-22s %s %s" % (case, point, verdict, detail))

    # One kill: trigger() starts the save; the server must die within
    # `wait` seconds (strace or the random timer kills it). Returns the
    # strace line of the killed call, "" when the point was not reached.
    def kill_during(self, server, trigger, how, wait=20):
        pid = server.proc.pid
        tracer, logfile = None, None
        if how[0] == "strace":
            _, calls, inject, paths = how
            fd, logfile = tempfile.mkstemp(prefix="qv_strace_")
            os.close(fd)
        try:
            if logfile:
                tracer = self.attach(pid, logfile, calls, inject, paths)
            trigger()
            if how[0] == "random":
                time.sleep(how[1])
                server.proc.send_signal(signal.SIGKILL)
            code = server.wait_exit(wait)
            if tracer is not None:
                if code is None:
                    self.detach(tracer)
                else:
                    tracer.wait(10)
                with open(logfile, errors="replace") as f:
                    lines = [ln.rstrip() for ln in f]
        finally:
            if tracer is not None and tracer.poll() is None:
                tracer.kill()  # a crash above: the server goes with its case
                tracer.wait()
            if logfile:
                os.unlink(logfile)
        hit = ""
        if tracer is not None:
            if any("+++ killed by SIGKILL" in ln for ln in lines):
                # The injected call never returns: strace shows it as "= ?".
                stopped = [ln for ln in lines if ln.endswith("= ?")]
                hit = stopped[-1] if stopped else "?"
                if "resumed>" in hit:
                    tid = hit.split()[0]
                    began = [ln for ln in lines if ln.split()[:1] == [tid] and "unfinished" in ln]
                    hit = began[-1].replace(" <unfinished ...>", " = ?") if began else hit
        elif code is not None:
            hit = "random"
        if code is None:
            server.stop()
            return ""
        return hit

    # ------------------------------------------------------------------ cases

    def run_atomic_case(self, case, setup, trigger_for, check, random_rounds, atomic_points=ATOMIC_POINTS,
                        random_max=0.05):
        """A file saved through a temporary file and a rename. setup(base)
        prepares the base directory; trigger_for(base, server, port) returns
        (trigger, expected) after bringing the server to the state before
        the save; check(base, expected) returns an error text or ''.
        atomic_points: the strace kill points of the save, when other saves
        come first; random_max: the latest random kill after the trigger (s)."""
        base = qs.make_base_dir()
        setup(base)
        points = [("strace", p) for p in atomic_points] + [("random", i) for i in range(random_rounds)]
        try:
            for kind, point in points:
                # A port of its own each time: release 5.308 binds the client
                # port without address reuse, and the killed server's
                # connections hold the last one.
                port = qs.free_port()
                server, err = self.start(base, port)
                if server is None:
                    self.record(case, "start", "FAIL", "server did not start: " + err)
                    return
                trigger, expected = trigger_for(base, server, port)
                if kind == "strace":
                    call, n = point
                    name = "%s#%d" % ("rename" if call == RENAMES else call, n)
                    how = ("strace", ATOMIC_CALLS, "inject=%s:signal=SIGKILL:when=%d" % (call, n), ())
                else:
                    delay = random.uniform(0.0, random_max)
                    name = "random %.1f ms" % (delay * 1000)
                    how = ("random", delay)
                hit = self.kill_during(server, trigger, how)
                if not hit:
                    self.record(case, name, "n/a", "kill point not reached")
                    continue
                self.verify(case, name, hit, base, port, expected, check)
        finally:
            self.cleanup(base)

    def verify(self, case, name, hit, base, port, expected, check):
        problem = check(base, expected)
        leftovers = temp_leftovers(base)
        if not problem.startswith("="):
            self.record(case, name, "TORN", problem + " | killed at: " + hit)
            return
        state = problem[1:]
        server, err = self.start(base, qs.free_port())  # see run_atomic_case
        if server is None:
            self.record(case, name, "FAIL", "no restart: " + err)
            return
        problem = check(base, expected)
        server.stop()
        if not problem.startswith("="):
            self.record(case, name, "FAIL", "after restart: " + problem)
            return
        detail = "%s | killed at: %s" % (state, short(hit))
        if leftovers:
            detail += " | temp left: %d" % len(leftovers)
        self.record(case, name, "ok", detail)

    def cleanup(self, base):
        if self.keep:
            log("  kept " + base)
        else:
            qs.remove_base_dir(base)


def servers_in(base):
    """The ids of the processes that run in base (the server strace started)."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/cwd" % entry) == os.path.realpath(base):
                    out.append(int(entry))
            except OSError:
                pass
    return out


def short(line):
    return line if len(line) < 140 else line[:137] + "..."


def read_ini(path):
    """(sections, None) when path is there and parses, else (None, why)."""
    raw = read(path)
    if raw is None:
        return None, "%s missing" % os.path.basename(path)
    try:
        return parse_ini(raw.decode("utf-8")), None
    except (UnicodeDecodeError, ValueError) as e:
        return None, "%s unparsable (%s), %d bytes" % (os.path.basename(path), e, len(raw))


def ini_check(path, choices):
    """path must parse and equal one of choices (dicts, None = absent)."""
    if read(path) is None and None in choices:
        return "=absent"
    got, why = read_ini(path)
    if why:
        return why
    if got not in choices:
        return "%s is neither old nor new: %r" % (os.path.basename(path), got)
    return "=old" if got == choices[0] else "=new"


# ---------------------------------------------------------------- the cases

def case_upload(bench, random_rounds):
    name = "quorvan_panel_layout.ini"
    old = "[Page_1]\nTitle=Old\n" + "".join("Item_%d=old-%d\n" % (i, i) for i in range(300))
    new = "[Page_1]\nTitle=New\n" + "".join("Item_%d=new-%d-%s\n" % (i, i, "x" * 20) for i in range(300))
    state = {"next": new}

    def setup(base):
        qs.write(os.path.join(base, "config_default/quorvan_eib_units.ini"), UNITS)
        qs.write(os.path.join(base, "config_default", name), old)

    def trigger_for(base, server, port):
        content = state["next"]
        before = read(os.path.join(base, "config_default", name)).decode()
        state["next"] = old if content == new else new
        client = qv.connect(port)

        def trigger():
            client.send(msgids.Transver_File_To_Server,
                        qv.text_field("config_default/") + qv.text_field(name) + content.encode())
        return trigger, (before, content)

    def check(base, expected):
        raw = read(os.path.join(base, "config_default", name))
        if raw is None:
            return name + " missing"
        if raw.decode("utf-8", "replace") not in expected:
            return "%s torn: %d bytes" % (name, len(raw))
        return ini_check(os.path.join(base, "config_default", name), [parse_ini(t) for t in expected])

    bench.run_atomic_case("upload", setup, trigger_for, check, random_rounds)


def case_main(bench, random_rounds):
    dirs = ["config_default/", "config_b/"]

    def setup(base):
        for d in dirs:
            qs.write(os.path.join(base, d, "quorvan_eib_units.ini"), UNITS)
        qs.write(os.path.join(base, "quorvan.ini"), "[Global]\nPathConfig=config_default/\n")

    def current(base):
        return parse_ini(read(os.path.join(base, "quorvan.ini")).decode())["Global"]["PathConfig"]

    def trigger_for(base, server, port):
        before = read(os.path.join(base, "quorvan.ini")).decode()
        old_dir = current(base)
        new_dir = dirs[1] if old_dir == dirs[0] else dirs[0]
        client = qv.connect(port)

        def trigger():
            client.send(msgids.Select_Config, new_dir.encode() + b"\0")
        return trigger, (parse_ini(before), old_dir, new_dir)

    def check(base, expected):
        old, old_dir, new_dir = expected
        got, why = read_ini(os.path.join(base, "quorvan.ini"))
        if why:
            return why
        if got == old:
            return "=old"
        # The new file is the whole main record written out again.
        if got.get("Global", {}).get("PathConfig") != new_dir or len(got["Global"]) < 5:
            return "quorvan.ini is neither old nor new: %r" % got
        return "=new"

    bench.run_atomic_case("main", setup, trigger_for, check, random_rounds)


def case_debit(bench, random_rounds):
    debit = "config_default/quorvan_debit_values.ini"

    def setup(base):
        qs.write(os.path.join(base, "config_default/quorvan_eib_units.ini"), UNITS)
        qs.write(os.path.join(base, debit), "[Value]\nLight=0\nSetpoint=0\nTemp=0\n")

    def trigger_for(base, server, port):
        before = parse_ini(read(os.path.join(base, debit)).decode())
        light = 1 - int(float(before["Value"]["Light"]))
        client = qv.connect(port)
        client.send(msgids.NetVar, qv.netvar((1, 1, 1), light))
        time.sleep(0.5)  # the value reaches the unit table

        def trigger():
            client.send(msgids.Save_State)
        new = {"Value": dict(before["Value"], Light=str(light))}
        return trigger, (before, new)

    def check(base, expected):
        got, why = read_ini(os.path.join(base, debit))
        if why:
            return why
        norm = lambda d: {k: float(v) for k, v in d.get("Value", {}).items()}
        if norm(got) not in [norm(e) for e in expected]:
            return "quorvan_debit_values.ini neither old nor new: %r" % got
        return "=old" if norm(got) == norm(expected[0]) else "=new"

    bench.run_atomic_case("debit", setup, trigger_for, check, random_rounds)


def case_sysinfo(bench, random_rounds):
    """Killed on the renames of the start-up, "sysinfo.ini" and the time
    switches' "quorvan_timer_state.ini", then at random moments of it."""
    base = qs.make_base_dir({"config_default/quorvan_eib_units.ini": UNITS})
    port = qs.free_port()
    sysinfo = os.path.join(base, "sysinfo.ini")
    timer_state = os.path.join(base, "config_default", "quorvan_timer_state.ini")
    versions = ["7.1", "7.2"]
    try:
        qs.write(os.path.join(base, "quorvan.ini"), "[Global]\nFake_Version=%s\n" % versions[0])
        server, err = bench.start(base, port)
        if server is None:
            bench.record("sysinfo", "start", "FAIL", err)
            return
        server.stop()
        rounds = [("strace", n) for n in (1, 2, 3)] + [("random", i) for i in range(random_rounds)]
        for i, (kind, n) in enumerate(rounds):
            old = parse_ini(read(sysinfo).decode())
            old_state = parse_ini(read(timer_state).decode()) if read(timer_state) is not None else None
            version = versions[(i + 1) % 2]
            qs.write(os.path.join(base, "quorvan.ini"), "[Global]\nFake_Version=%s\n" % version)
            if kind == "strace":
                fd, logfile = tempfile.mkstemp(prefix="qv_strace_")
                os.close(fd)
                cmd = ["strace", "-f", "-y", "-o", logfile, "-e", "trace=rename,renameat,renameat2",
                       "-e", "inject=%s:signal=SIGKILL:when=%d" % (RENAMES, n),
                       bench.binary, "-port", str(port)]
                proc = subprocess.Popen(cmd, cwd=base, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                try:
                    proc.wait(120)
                except subprocess.TimeoutExpired:
                    pass
                finally:
                    if proc.poll() is None:
                        proc.kill()  # strace goes, the server it started is ended below
                        proc.wait()
                        for pid in servers_in(base):
                            os.kill(pid, signal.SIGKILL)
                with open(logfile, errors="replace") as f:
                    lines = [ln.rstrip() for ln in f if "rename" in ln]
                os.unlink(logfile)
                # strace's -P does not match a rename's target here: the
                # start-up thread renames "sysinfo.ini", then the timer state.
                stopped = [ln for ln in lines if ln.endswith("= ?")]
                name, hit = "rename#%d at start" % n, (stopped[-1] if stopped else "")
                if "sysinfo.ini" not in hit and "quorvan_timer_state.ini" not in hit:
                    bench.record("sysinfo", name, "n/a", "kill point not reached (%d) %s" % (proc.returncode, hit))
                    continue
            else:
                delay = random.uniform(0.05, 2.0)
                name = "random %.0f ms at start" % (delay * 1000)
                server = qs.QuorvanServer(bench.binary, base, ["-port", str(port)]).start()
                time.sleep(delay)
                server.proc.send_signal(signal.SIGKILL)
                server.wait_exit(10)
                hit = "random"
            expected_new = dict(old.get("Global", {}))
            if "Fake_Version" in expected_new:
                expected_new.update(Version=version, Fake_Version=version)
            choices = [old, {"Global": expected_new}]

            def check(b, ch):
                # The timer state does not change between these starts.
                state = ini_check(timer_state, [old_state])
                return ini_check(sysinfo, ch) if state.startswith("=") else state
            bench.verify("sysinfo", name, hit, base, port, choices, check)
    finally:
        bench.cleanup(base)


def case_logd(bench, random_rounds):
    base = qs.make_base_dir({"config_default/quorvan_eib_units.ini": UNITS,
                             "config_default/quorvan_logging.ini": LOGGING})
    port = qs.free_port()
    db = os.path.join(base, "config_default", "quorvan.db")
    # The system's SQLite writes with pwrite64 and syncs with fdatasync;
    # write and fsync are tried for other builds of it.
    points = ([("pwrite64", n) for n in range(1, 25)] + [("write", 1)] +
              [("fdatasync", n) for n in range(1, 4)] + [("fsync", n) for n in range(1, 4)] +
              [("unlink", 1)] + [("random", i) for i in range(random_rounds)])
    seq = [0]
    skip = set()
    try:
        for kind, n in points:
            if kind in skip:
                continue
            server, err = bench.start(base, port)
            if server is None:
                bench.record("logd", "start", "FAIL", err)
                return
            if not server.wait_for("LOGD::Logger activated", 40):
                bench.record("logd", "start", "FAIL", "logger not activated")
                server.stop()
                return
            integrity, before = db_state(db, live=True)
            client = qv.connect(port)
            for _ in range(LOG_TELEGRAMS):
                seq[0] += 1
                value = struct.pack(">f", float(seq[0])) + bytes(10)
                client.send(msgids.NetVar, bytes([1, 1, 50, 9, 1, 2, 1, 10, 2, 5]) + value)
            time.sleep(1.5)  # the logger thread queues them

            def trigger():
                client.send(msgids.Log_Transver, struct.pack("<qq", 0, 0))
            if kind == "random":
                delay = random.uniform(0.0, 1.0)
                name, how = "random %.1f ms" % (delay * 1000), ("random", delay)
            else:
                name = "%s#%d" % (kind, n)
                how = ("strace", kind, "inject=%s:signal=SIGKILL:when=%d" % (kind, n),
                       (db, db + "-journal", db + "-wal"))
            hit = bench.kill_during(server, trigger, how)
            client.close()
            if not hit:
                if kind in ("pwrite64", "write", "fdatasync", "fsync"):
                    skip.add(kind)  # the later calls of this kind are not reached either
                    if n > 1:
                        continue
                bench.record("logd", name, "n/a", "kill point not reached")
                continue
            expected = (before, before + LOG_TELEGRAMS) if isinstance(before, int) else None

            def check(_base, exp):
                integ, rows = db_state(db, live=bool(servers_in(base)))
                if integ != "ok":
                    return "integrity_check: " + integ[:200]
                if exp is None or rows not in exp:
                    return "rows %r, expected one of %r" % (rows, exp)
                return "=old" if rows == exp[0] else "=new"
            bench.verify("logd", name, hit, base, port, expected, check)
    finally:
        bench.cleanup(base)


def case_logd_minute(bench, random_rounds):
    """The minute tick commits what the logger holds: a SIGKILL loses at
    most the records of the last minute. Each round sends telegrams, waits
    for the commit that follows them, sends more and kills the server at
    once; after a restart the first ones must be there."""
    base = qs.make_base_dir({"config_default/quorvan_eib_units.ini": UNITS,
                             "config_default/quorvan_logging.ini": LOGGING})
    port = qs.free_port()
    db = os.path.join(base, "config_default", "quorvan.db")
    seq = [0]

    def send(client, n):
        for _ in range(n):
            seq[0] += 1
            value = struct.pack(">f", float(seq[0])) + bytes(10)
            client.send(msgids.NetVar, bytes([1, 1, 50, 9, 1, 2, 1, 10, 2, 5]) + value)

    try:
        for i in range(max(1, random_rounds // 2)):
            name = "round %d" % (i + 1)
            server, err = bench.start(base, port)
            if server is None or not server.wait_for("LOGD::Logger activated", 40):
                bench.record("logd_min", name, "FAIL", err or "logger not activated")
                if server:
                    server.stop()
                return
            _, before = db_state(db, live=True)
            commits = server.count("LOGD::write records to database finished")
            client = qv.connect(port)
            send(client, LOG_TELEGRAMS)
            sent = time.monotonic()
            if not server.wait_for("LOGD::write records to database finished", 75, commits + 1):
                bench.record("logd_min", name, "FAIL", "no commit within 75 s")
                server.stop()
                return
            waited = time.monotonic() - sent
            send(client, 50)
            server.proc.send_signal(signal.SIGKILL)
            server.wait_exit(20)
            client.close()

            def check(_base, exp):
                integ, rows = db_state(db, live=bool(servers_in(base)))
                if integ != "ok":
                    return "integrity_check: " + integ[:200]
                if not isinstance(rows, int) or not exp <= rows <= exp + 50:
                    return "rows %r, expected %d (+ at most the 50 of the last moment)" % (rows, exp)
                return "=%d kept, committed %.0f s after the telegrams" % (rows - before, waited)
            bench.verify("logd_min", name, "SIGKILL", base, port, before + LOG_TELEGRAMS, check)
    finally:
        bench.cleanup(base)


def case_sowint(bench, random_rounds):
    """The block's ring is saved when the logic daemon rebuilds its blocks.
    Before each trigger the file on disk is rewritten in another notation
    (the "old" content) beside another block's section; the block holds the
    same ring in memory, so the "new" content is that ring in "%f" and the
    other section as it was."""
    state = "config_default/quorvan_logic_so_wint.ini"
    logic = "config_default/quorvan_logic_gui.ini"
    ring = {"A_Durchschnitt_Gesamt_Anzahl": 5, "A_Array_Ok": 0}
    ring.update(("Value_%d" % k, 10 + k / 2.0) for k in range(24))
    cellar = {"A_Durchschnitt_Gesamt_Anzahl": "3", "A_Array_Ok": "1", "Value_0": "7.25"}
    old_text = ("[Cellar]\n" + "".join("%s=%s\n" % kv for kv in cellar.items()) +
                "\n[Outdoor]\n" + "".join("%s=%g\n" % kv for kv in ring.items()))
    new = {"Cellar": cellar, "Outdoor": {k: "%f" % v for k, v in ring.items()}}

    def setup(base):
        qs.write(os.path.join(base, "config_default/quorvan_eib_units.ini"), UNITS)
        qs.write(os.path.join(base, logic), "[Control_0]\nUseIt=1\nTyp=45\nName=Outdoor\nEibUnitIn_0=Temp\n"
                 "EibUnitIn_1=#1\nEibUnitIn_2=#15\n")
        qs.write(os.path.join(base, state), old_text)

    def trigger_for(base, server, port):
        qs.write(os.path.join(base, state), old_text)
        client = qv.connect(port)

        def trigger():
            qs.touch_later(os.path.join(base, logic), 10)
            client.send(msgids.Check_Ini_Changes)  # the change check, at once
        return trigger, [parse_ini(old_text), new]

    def check(base, expected):
        return ini_check(os.path.join(base, state), expected)

    # A logic reload saves the unit values first (one atomic save: fsync,
    # rename, directory fsync); the ring's save is the second.
    points = [("fsync", 3), (RENAMES, 2), ("fsync", 4)]
    bench.run_atomic_case("sowint", setup, trigger_for, check, random_rounds, points, random_max=0.3)



def case_counter(bench, random_rounds):
    """A run-time counter on Light writes its total when a run ends; every
    other entry of the file must come through untouched."""
    counter = "config_default/quorvan_logic_gui_counter.ini"
    logic = "[Control_0]\nUseIt=1\nTyp=10\nName=pump_hours\nTypLogic=2\nEibUnitIn_0=Light\n"
    others = "".join("c%d=%d.500000\n" % (i, i) for i in range(300))
    block = "pump_hours"

    def setup(base):
        qs.write(os.path.join(base, "config_default/quorvan_eib_units.ini"), UNITS)
        qs.write(os.path.join(base, "config_default/quorvan_logic_gui.ini"), logic)
        qs.write(os.path.join(base, counter), "[Actual]\n%s=0.000000\n%s\n[Actual_0]\n%s\n" % (block, others, others))

    def trigger_for(base, server, port):
        before = parse_ini(read(os.path.join(base, counter)).decode())
        client = qv.connect(port)
        client.send(msgids.NetVar, qv.netvar((1, 1, 1), 1))
        time.sleep(1.5)  # a run of more than a second, so the total changes

        def trigger():
            client.send(msgids.NetVar, qv.netvar((1, 1, 1), 0))
        return trigger, before

    def check(base, before):
        got, why = read_ini(os.path.join(base, counter))
        if why:
            return why
        if got == before:
            return "=old"
        # The new file: the block's own keys changed or were added, nothing else.
        for section in set(before) | set(got):
            a, b = before.get(section, {}), got.get(section, {})
            if {k: v for k, v in a.items() if k != block} != {k: v for k, v in b.items() if k != block}:
                return "entries of other blocks changed in [%s]" % section
        total_old = float(before["Actual"][block])
        total_new = float(got.get("Actual", {}).get(block, "nan"))
        if not total_new > total_old:
            return "total neither old nor new: %r -> %r" % (total_old, total_new)
        return "=new"

    bench.run_atomic_case("counter", setup, trigger_for, check, random_rounds)



def case_mail(bench, random_rounds):
    """Three alarm mails wait for a server that is down (nothing listens on
    its port); then the program is stopped, or killed at a random moment
    while the mails wait or a try runs."""
    smtp_port = qs.free_port()
    mails = 3
    units = UNITS + "\n[Alarm]\nEis_Typ=9\nAddr_Write=1:3:1\n"
    mail_ini = ("[Global]\nUseIte=1\nUseWestnet=0\nMailSmtpSvr=127.0.0.1\nMailserverPort=%d\nUser=alarm\n"
                "Password=pw\n\n[Mail_0]\nTyp=3\nSleeptime=0\nAddrSender=server@example.org\n"
                "AddrTo=ops@example.org\nSubject=Alarm\nEIBUnit=Alarm\n" % smtp_port)
    base = qs.make_base_dir({"config_default/quorvan_eib_units.ini": units,
                             "config_default/quorvan_mail.ini": mail_ini})
    port = qs.free_port()

    def queue(server):
        client = qv.connect(port)
        for k in range(mails):
            client.send(msgids.NetVar, qv.netvar_value((1, 3, 1), k + 1, 9))
        ok = server.wait_for("(%d waiting)" % mails, 30)
        client.close()
        return ok

    spool = os.path.join(base, "quorvan_mail_spool.ini")

    def spooled():
        """The mails the spool file holds; -1 without a file."""
        try:
            with open(spool, encoding="utf-8") as f:
                return sum(line.startswith("[Mail_") for line in f)
        except OSError:
            return -1

    try:
        for kind in ["SIGTERM"] + ["SIGKILL %d" % i for i in range(random_rounds)]:
            if os.path.exists(spool):
                os.remove(spool)
            before = sorted(glob.glob(os.path.join(base, "**"), recursive=True))
            server, err = bench.start(base, port)
            if server is None:
                bench.record("mail", kind, "FAIL", "server did not start: " + err)
                return
            # Waiting mails are in the spool file as soon as they wait.
            if not queue(server) or not qs.wait_until(lambda: spooled() == mails, timeout=10):
                server.stop()
                bench.record("mail", kind, "FAIL", "the mails were not queued and kept")
                continue
            if kind == "SIGTERM":
                server.signal(signal.SIGTERM)
                code = server.wait_exit(30)
                kept = spooled()
                mode = os.stat(spool).st_mode & 0o777 if kept >= 0 else 0
                verdict = "ok" if code == 0 and kept == mails and mode == 0o600 else "LOST"
                bench.record("mail", kind, verdict, "%d queued, exit status %s, %d kept in the spool (mode %o)" % (
                    mails, code, kept, mode))
                continue
            # A kill while the mails wait, or inside the first try (10 s on).
            delay = random.uniform(0.0, 12.0)
            time.sleep(delay)
            server.proc.send_signal(signal.SIGKILL)
            server.wait_exit(30)
            tried = server.count("MAILD::Retrying the mail")
            kept = spooled()
            new_files = sorted(set(glob.glob(os.path.join(base, "**"), recursive=True)) - set(before))
            new_files = [f for f in new_files if not f.endswith(("quorvan.db", "sysinfo.ini", "quorvan_keys.ini",
                                                                 "quorvan_timer_state.ini", "quorvan.ini",
                                                                 "quorvan_mail_spool.ini"))]
            again, err = bench.start(base, port)
            if again is None:
                bench.record("mail", kind, "FAIL", "no restart: " + err)
                return
            taken = again.wait_for("MAILD::%d mails from the spool" % max(kept, 0), 10) if kept >= 0 else True
            again.stop()
            verdict = "ok" if not new_files and kept == mails and taken else "FAIL"
            bench.record("mail", kind, verdict, "killed %.1f s after queueing (retries begun: %d): %d of %d kept "
                         "in the spool, files left: %s, restart %s" % (
                             delay, tried, max(kept, 0), mails, new_files or "none",
                             "took them" if taken else "did not take them"))
    finally:
        bench.cleanup(base)


# ---------------------------------------------------------------- counts through a stop and a full disk

PULSE, TOTAL = (1, 0, 1), (1, 0, 2)
COUNTER_FILES = {
    "config_default/quorvan_eib_units.ini": "[Pulse]\nEis_Typ=1\nAddr_Write=1:0:1\n\n"
                                            "[Total]\nEis_Typ=9\nAddr_Write=1:0:2\n",
    "config_default/quorvan_logic_gui.ini": "[Control_0]\nUseIt=1\nTyp=10\nName=pulses\nTypLogic=0\n"
                                            "EibUnitIn_0=Pulse\nEibUnitOut_1=Total\n",
}
CLONE_NEWNS = 0x00020000


def send_pulses(client, n):
    for _ in range(n):
        client.send(msgids.NetVar, qv.netvar_value(PULSE, 1, 1))
        client.send(msgids.NetVar, qv.netvar_value(PULSE, 0, 1))


def wait_total(client, total, timeout=30):
    """Waits for the logic's write of the counter's total to the bus unit."""
    def match(typ, payload):
        return (typ == msgids.NetVar and len(payload) == 24 and tuple(payload[4:7]) == TOTAL and payload[7] == 13
                and payload[8] == 2 and struct.unpack(">f", payload[10:14])[0] == total)
    return client.wait_match(match, timeout)


def stored_total(base):
    """The counter's total in the counter file; 0 when it holds none."""
    got, why = read_ini(os.path.join(base, "config_default", "quorvan_logic_gui_counter.ini"))
    if why:
        return 0.0
    return float(got.get("Actual", {}).get("pulses", "0"))


def case_counter_stop(bench, random_rounds):
    """12 stops, SIGTERM and SIGINT (debug mode) in turn, each after 20 to 80
    pulses that a panel sent and saw counted: every count the server took
    before a stop must be in the counter file after it."""
    base = qs.make_base_dir(COUNTER_FILES)
    try:
        for i in range(12):
            sig = signal.SIGTERM if i % 2 == 0 else signal.SIGINT
            port = qs.free_port()  # 5.308 binds the client port without address reuse
            server = qs.QuorvanServer(bench.binary, base, ["-d", "-port", str(port)]).start()
            if not server.wait_for(STARTED, 90):
                bench.record("counter_stop", "start", "FAIL", "\n".join(server.output()[-30:]))
                server.stop()
                return
            client = qv.connect(port)
            n = random.randint(20, 80)
            seen = stored_total(base) + n  # a start goes on from the file
            send_pulses(client, n)
            if not wait_total(client, seen):
                bench.record("counter_stop", "pulses", "FAIL", "the total %d was not reached" % seen)
                server.stop()
                return
            server.signal(sig)
            code = server.wait_exit(30)
            client.close()
            if code is None:
                server.stop()
            lost = seen - stored_total(base)
            bench.record("counter_stop", "%s after %d" % (sig.name, n), "ok" if lost == 0 else "LOST",
                         "%d of %d counts lost, exit code %s" % (lost, seen, code))
    finally:
        bench.cleanup(base)


@contextlib.contextmanager
def full_disk_server(bench, case, files):
    """(base, server, port) of a server whose configuration directory is a tmpfs
    of 256 KiB in a mount namespace of this script's own (root), holding
    files; None when there is no such server (said as the case's result)."""
    if os.geteuid() != 0:
        bench.record(case, "setup", "n/a", "needs root for a private mount namespace")
        yield None
        return
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        bench.record(case, "setup", "n/a", "unshare: %s" % os.strerror(ctypes.get_errno()))
        yield None
        return
    base = qs.make_base_dir()
    config = os.path.join(base, "config_default")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "qv_full", config], check=True)
    server = None
    port = qs.free_port()
    try:
        for rel, text in files.items():
            qs.write(os.path.join(base, rel), text)
        server, err = bench.start(base, port)
        if server is None:
            bench.record(case, "start", "FAIL", err)
        yield (base, server, port) if server else None
    finally:
        if server is not None:
            server.stop()
        subprocess.run(["umount", "-l", config])
        bench.cleanup(base)


def case_counter_full(bench, random_rounds):
    """A full re-initialisation (message 500) while the configuration
    directory is full: the counter file cannot be saved, and the rebuilt
    counter must go on from its count, not from the older file on disk;
    the first re-initialisation after the disk has room writes it. The
    configuration directory is a tmpfs of 256 KiB in a mount namespace of
    this script's own (root)."""
    with full_disk_server(bench, "counter_full", COUNTER_FILES) as running:
        if running is None:
            return
        base, server, port = running
        filler = os.path.join(base, "config_default", ".filler")
        client = qv.connect(port)
        reinits = [1]

        def reinit():
            client.send(msgids.Req_Reinit)
            reinits[0] += 1
            return server.wait_for("Update status intern", 60, times=reinits[0])
        send_pulses(client, 1)
        ok = wait_total(client, 1) and reinit() and stored_total(base) == 1
        send_pulses(client, 49)
        ok = ok and wait_total(client, 50)
        qs.fill_disk(filler)
        ok = ok and reinit()
        send_pulses(client, 1)
        went_on = wait_total(client, 51)
        on_disk_full = stored_total(base)
        os.unlink(filler)
        ok = ok and reinit()
        on_disk = stored_total(base)
        verdict = "ok" if ok and went_on and on_disk == 51 else "LOST"
        bench.record("counter_full", "reinit on a full disk", verdict,
                     "count after it %s, file while full %g, after room again %g" %
                     ("51" if went_on else "not 51", on_disk_full, on_disk))
        client.close()


def fresh_servers(bench, case, files, count):
    """count servers one after the other, each on a fresh base directory
    holding files: yields (base, server, port), and stops the server and
    removes its directory before the next. Ends early when a server does
    not start (said as the case's result)."""
    for _ in range(count):
        base = qs.make_base_dir(files)
        server = None
        try:
            port = qs.free_port()
            server, err = bench.start(base, port)
            if server is None:
                bench.record(case, "start", "FAIL", err)
                return
            yield base, server, port
        finally:
            if server is not None:
                server.stop()
            bench.cleanup(base)


def paced_then_killed(server, seconds, rate, step):
    """step() `rate` times a second for `seconds`, then SIGKILL; returns
    the moment of the kill."""
    start = time.monotonic()
    due = start
    while time.monotonic() < start + seconds:
        step()
        due += 1.0 / rate
        time.sleep(max(0.0, due - time.monotonic()))
    killed = time.monotonic()
    server.proc.send_signal(signal.SIGKILL)
    server.wait_exit(30)
    return killed


def case_counter_kill(bench, random_rounds):
    """SIGKILL while a panel sends pulses to a counter, 10 a second, at a
    random moment 20 to 130 s after the start. The counter writes its
    changed counts once a minute: the file must hold every count that came
    more than a minute (and the second of its tick) before the kill."""
    rate = 10
    bound_s = 62
    for base, server, port in fresh_servers(bench, "counter_kill", COUNTER_FILES, random_rounds + 3):
        client = qv.connect(port)
        seen = []  # (monotonic time, total) of each total the logic wrote
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                try:
                    typ, payload = client.recv(0.5)
                except Exception:  # a time-out, or the kill closed the link
                    if server.proc.poll() is not None:
                        return
                    continue
                if (typ == msgids.NetVar and len(payload) == 24 and tuple(payload[4:7]) == TOTAL
                        and payload[8] == 2):
                    seen.append((time.monotonic(), struct.unpack(">f", payload[10:14])[0]))
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        run = random.uniform(20.0, 130.0)
        killed = paced_then_killed(server, run, rate, lambda: send_pulses(client, 1))
        stop.set()
        watcher.join(5)
        client.close()
        path = os.path.join(base, "config_default", "quorvan_logic_gui_counter.ini")
        written = os.path.exists(path)
        stored = stored_total(base)
        total = seen[-1][1] if seen else 0.0
        # The first count the file lacks: how long before the kill it came.
        first_lost = next((t for t, v in seen if v > stored), None)
        age = 0.0 if first_lost is None else killed - first_lost
        verdict = "ok" if age <= bound_s else "LOST"
        bench.record("counter_kill", "kill at %.0f s" % run, verdict,
                     "%d of %d counts lost (the last %.1f s), file %s" %
                     (total - stored, total, age, "written" if written else "never written"))


VALUE_UNITS = 20
VALUES_FILES = {"config_default/quorvan_eib_units.ini": "".join(
    "[V%02d]\nEis_Typ=9\nAddr_Write=16:1:%d\n\n" % (k, k) for k in range(VALUE_UNITS))}


def case_values_kill(bench, random_rounds):
    """SIGKILL while a panel writes unit values (20 units in turn, 5 writes
    a second, each a number its unit did not hold) at a random moment 20 to
    130 s after the start. The values are written within a minute of a
    change: the values file must hold every write that came more than a
    minute (and the second of its tick) before the kill, or a later one of
    its unit."""
    rate = 5
    bound_s = 62
    # Kill times of their own: the free ports draw from the shared numbers
    # as often as they must, so one seed gives every binary the same times.
    times = random.Random(random.getrandbits(64))
    for base, server, port in fresh_servers(bench, "values_kill", VALUES_FILES, random_rounds + 3):
        client = qv.connect(port).served()
        writes = []  # (monotonic time, unit, value)
        run = times.uniform(20.0, 130.0)

        def write():
            n = len(writes)
            k, value = n % VALUE_UNITS, float(n + 1)
            client.send(msgids.NetVar, qv.netvar_value((16, 1, k), value, 9))
            writes.append((time.monotonic(), k, value))
        killed = paced_then_killed(server, run, rate, write)
        client.close()
        got, why = read_ini(os.path.join(base, "config_default", "quorvan_debit_values.ini"))
        stored = {} if why else {k: float(v) for k, v in got.get("Value", {}).items()}
        lost = [(t, v) for t, k, v in writes if v > stored.get("V%02d" % k, 0.0)]
        age = killed - lost[0][0] if lost else 0.0
        verdict = "ok" if age <= bound_s else "LOST"
        bench.record("values_kill", "kill at %.0f s" % run, verdict,
                     "%d of %d writes lost (the last %.1f s), file %s" %
                     (len(lost), len(writes), age, "never written" if why else "written"))


def case_values_full(bench, random_rounds):
    """A full re-initialisation (message 500) while the configuration
    directory is full: a panel's save (505) stored 11/22, the panel wrote
    111/222, then the disk filled. The rebuilt table must hold 111/222, not
    the older file's 11/22; once the disk has room, a stop must store them
    and end with status 0. The configuration directory is a tmpfs of 256
    KiB in a mount namespace of this script's own (root)."""
    with full_disk_server(bench, "values_full", VALUES_FILES) as running:
        if running is None:
            return
        base, server, port = running
        config = os.path.join(base, "config_default")
        filler = os.path.join(config, ".filler")
        path = os.path.join(config, "quorvan_debit_values.ini")

        def stored():
            got, why = read_ini(path)
            return "none" if why else "%s/%s" % tuple(
                "%g" % float(got.get("Value", {}).get(n, "nan")) for n in ("V00", "V01"))
        client = qv.connect(port).served()

        def write(a, b):
            client.send(msgids.NetVar, qv.netvar_value((16, 1, 0), a, 9))
            client.send(msgids.NetVar, qv.netvar_value((16, 1, 1), b, 9))
        write(11, 22)
        client.send(msgids.Save_State)
        ok = qs.wait_until(lambda: stored() == "11/22") is not None
        qs.fill_disk(filler)
        write(111, 222)
        client.send(msgids.Req_Reinit)
        ok = ok and server.wait_for("Update status intern", 60, times=2)
        # The values of the status pass that follows the writes' echoes
        # (the re-initialisation's or the one asked for here).
        client.send(msgids.ReqEibUpdate)
        held = {}
        while ok:
            typ, payload = client.recv(30)
            if typ == msgids.ReqEibUpdate_Ok:
                break
            if typ == msgids.NetVar and len(payload) == 24 and tuple(payload[4:6]) == (16, 1):
                held[payload[6]] = struct.unpack(">f", payload[10:14])[0]
        table = "%g/%g" % (held.get(0, -1), held.get(1, -1))
        on_disk_full = stored()
        os.unlink(filler)
        client.close()
        server.signal(signal.SIGTERM)
        code = server.wait_exit(30)
        verdict = "ok" if ok and table == "111/222" and stored() == "111/222" and code == 0 else "LOST"
        bench.record("values_full", "reinit on a full disk", verdict,
                     "table after it %s, file while full %s; stop with room: exit %s, file %s" %
                     (table, on_disk_full, code, stored()))


READER_LIMIT = 64 * 1024 * 1024  # the largest INI file the server reads


def case_values_unreadable(bench, random_rounds):
    """Not a kill: a panel writes 21/22 to two units and saves them (message
    505), then the unit file becomes unreadable, a directory in its place or
    a file over the reader's size limit (sparse). The server notices the
    change and re-initialises without units; a panel's save (505), a
    re-initialisation (message 500) and a stop (SIGTERM) follow. The values
    file must still hold 21/22, the stop end with status 0, and with the
    right unit file back the next start must give the units 21/22."""
    units_rel = "config_default/quorvan_eib_units.ini"

    def directory(path):
        os.unlink(path)
        os.mkdir(path)

    def too_large(path):
        with open(path, "a") as f:
            f.truncate(READER_LIMIT + 1)
    for shape, make in (("directory", directory), ("too large", too_large)):
        for base, server, port in fresh_servers(bench, "values_unreadable", VALUES_FILES, 1):
            units = os.path.join(base, units_rel)
            path = os.path.join(base, "config_default", "quorvan_debit_values.ini")

            def stored():
                got, why = read_ini(path)
                saved = {} if why else got.get("Value", {})
                if "V00" not in saved and "V01" not in saved:
                    return "missing" if why else "empty"
                return "%s/%s" % tuple("%g" % float(saved.get(n, "nan")) for n in ("V00", "V01"))
            client = qv.connect(port).served()
            client.send(msgids.NetVar, qv.netvar_value((16, 1, 0), 21, 9))
            client.send(msgids.NetVar, qv.netvar_value((16, 1, 1), 22, 9))
            client.send(msgids.Save_State)
            ok = qs.wait_until(lambda: stored() == "21/22") is not None
            make(units)
            qs.touch_later(units, 10)
            ok = ok and server.wait_for("Update status intern", 60, times=2)
            client.send(msgids.Save_State)
            client.send(msgids.Req_Reinit)
            ok = ok and server.wait_for("Update status intern", 60, times=3)
            after_save = stored()
            client.close()
            server.signal(signal.SIGTERM)
            code = server.wait_exit(30)
            after_stop = stored()
            if os.path.isdir(units):
                os.rmdir(units)
            qs.write(units, VALUES_FILES[units_rel])
            port = qs.free_port()  # see run_atomic_case
            again, err = bench.start(base, port)
            table = "no start: " + err
            if again is not None:
                panel = qv.connect(port).served()
                panel.send(msgids.ReqEibUpdate)
                held = {}
                while True:
                    typ, payload = panel.recv(30)
                    if typ == msgids.ReqEibUpdate_Ok:
                        break
                    if typ == msgids.NetVar and len(payload) == 24 and tuple(payload[4:6]) == (16, 1):
                        held[payload[6]] = struct.unpack(">f", payload[10:14])[0]
                panel.close()
                again.stop()
                table = "%g/%g" % (held.get(0, -1), held.get(1, -1))
            verdict = "ok" if ok and after_stop == "21/22" and code == 0 and table == "21/22" else "LOST"
            bench.record("values_unreadable", shape, verdict,
                         "file after 505 and reinit %s; stop: exit %s, file %s; units back: table %s" %
                         (after_save, code, after_stop, table))


CASES = {"logd": case_logd, "logd_minute": case_logd_minute, "upload": case_upload, "main": case_main,
         "debit": case_debit, "sysinfo": case_sysinfo, "sowint": case_sowint, "counter": case_counter,
         "mail": case_mail, "counter_stop": case_counter_stop, "counter_full": case_counter_full,
         "counter_kill": case_counter_kill, "values_kill": case_values_kill, "values_full": case_values_full,
         "values_unreadable": case_values_unreadable}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", required=True, help="the quorvan4 program to test")
    p.add_argument("--cases", default=",".join(CASES), help="comma-separated, default: all")
    p.add_argument("--random", type=int, default=5, help="random-time kills per case (default 5)")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--keep", action="store_true", help="keep the base directories")
    p.add_argument("--smoke", action="store_true",
                   help="the cases upload and debit, one random kill each: shows that the driver still runs")
    a = p.parse_args()
    if a.smoke:
        a.cases, a.random = "upload,debit", 1
    for tool in ("strace", "sqlite3"):
        if shutil.which(tool) is None:
            sys.exit("%s is missing (apt-get install %s)" % (tool, tool))
    seed = a.seed if a.seed is not None else int(time.time())
    random.seed(seed)
    log("kill_during_save: %s, seed %d" % (a.binary, seed))
    bench = Bench(os.path.abspath(a.binary), a.keep)
    for name in a.cases.split(","):
        log("== %s" % name)
        crashed = []
        with each_case(name, crashed):
            CASES[name](bench, a.random)
        if crashed:
            bench.record(name, "crash", "FAIL", "the case ended early: see its traceback above")
    bad = [r for r in bench.results if r[2] not in ("ok", "n/a")]
    ok = sum(r[2] == "ok" for r in bench.results)
    log("\n%d passed, %d failed" % (ok, len(bad)))
    for r in bad:
        log("FAILED: %s %s %s %s" % r)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
