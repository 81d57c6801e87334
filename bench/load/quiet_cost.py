"""Instructions per quiet telegram: the real quorvan4 under callgrind, on the
load driver's configuration and clients (load_driver.py), probes one at a
time in each direction.

  /usr/bin/python3 bench/load/quiet_cost.py --binary build-rel/quorvan4 [--probes 1000] [--json FILE]
      [--profiles DIR]

A quiet telegram's latency is mostly the wake-ups of the threads it passes
and the host's scheduling, which vary from run to run; the instructions it
costs do not. The server runs under valgrind's callgrind, every thread
counted apart; for each round the counts are zeroed, the host waits
(`--idle` seconds, nothing sent), then sends `--probes` telegrams from the
simulated TP-UART line, each waited for at the probe panel (bus -> panel),
then as many from the probe panel, each waited for on the line (panel ->
bus). A thread's instructions per telegram are its count over the probes
less its idle rate over the same time; over `--rounds` rounds each thread's
smallest figure is kept, so that a minute's save or a timer that fell into
one round is not counted. Threads are named by what they run (the main
loop, a daemon's worker by its class, the client writer, ...).

Needs valgrind and a build without sanitizers (exit 77 without them). The
run takes a few minutes; --smoke runs a small configuration with a few
probes. --profiles keeps callgrind's files (one a thread and dump) for
callgrind_annotate, to see where in a thread the instructions go. Nothing
here passes or fails.
"""
import argparse
import glob
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import load_driver as ld  # noqa: E402

# What a thread runs, by the functions in its profile: the first pattern
# that one of its functions matches names it.
THREAD_NAMES = [
    (re.compile(r"\bMain_Loop\("), "main loop"),
    (re.compile(r"NETWORK_SVR::(?:thread_writer|write_clients)"), "client writer"),
    (re.compile(r"NETWORK_SVR::(?:thread_sock_reader|read_messages)"), "client reader"),
    (re.compile(r"NETWORK_SVR::thread_accept"), "client accept"),
    (re.compile(r"CTpUartLink::StartReader"), "TP-UART reader"),
    (re.compile(r"CAppServerDaemon::accept_connections"), "app server accept"),
    (re.compile(r"RT_TIMER::"), "ticks"),
]
# A daemon's worker runs CQuorvan_DAEMOND::thread_daemon; its class is the
# one whose handlers it calls, or the base's when it calls none of its own.
WORKER = re.compile(r"CQuorvan_DAEMOND::thread_daemon")
WORKER_CLASS = re.compile(r"\b(CQuorvan_(?!DAEMOND\b)\w+|CLogic\w*)::(?:Thread_\w+|On\w+)")


class ValgrindServer(ld.Server):
    """ld.Server under callgrind, one profile file per thread and dump."""

    out_dir = None

    def __init__(self, binary, base, port):
        self.base = base
        self.port = port
        cmd = ["valgrind", "--tool=callgrind", "--separate-threads=yes", "--dump-instr=no",
               "--callgrind-out-file=%s/cg.out" % ValgrindServer.out_dir, binary, "-d", "-port", str(port)]
        self.proc = subprocess.Popen(cmd, cwd=base, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        self.lines = []
        self.lock = threading.Lock()
        self.t_start = time.monotonic()
        threading.Thread(target=self._read, daemon=True).start()


def control(pid, *args):
    subprocess.run(["callgrind_control"] + list(args) + [str(pid)], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)


def thread_name(functions):
    for pattern, name in THREAD_NAMES:
        if any(pattern.search(fn) for fn in functions):
            return name
    if any(WORKER.search(fn) for fn in functions):
        for fn in functions:
            m = WORKER_CLASS.search(fn)
            if m:
                return "worker " + m.group(1)
        return "worker"
    return "other"


def read_dumps(out_dir):
    """{dump name: {thread: instructions}} and {thread: name}."""
    dumps, names = {}, {}
    for path in glob.glob(os.path.join(out_dir, "cg.out.*-*")):
        dump = thread = None
        ir = 0
        functions = []
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("desc: Trigger: dump "):
                    dump = line.split()[-1]
                elif line.startswith("thread: "):
                    thread = int(line.split()[1])
                elif line.startswith("summary: "):
                    ir = int(line.split()[1])
                elif line.startswith(("fn=(", "cfn=(")) and " " in line:
                    functions.append(line.split(" ", 1)[1])
        if dump is None:
            continue
        dumps.setdefault(dump, {})[thread] = ir
        if functions and names.get(thread, "other") == "other":
            names[thread] = thread_name(functions)
    return dumps, names


def probe_round(side, pid, direction, count, gap, seq):
    control(pid, "-z")
    t0 = time.monotonic()
    lost = 0
    for _ in range(count):
        seq += 1
        key = struct.pack(">f", float(seq))
        if direction == "bus_to_panel":
            side.bus.send_probe(key)
            lost += side.probe.wait_value(key, 20.0) is None
        else:
            side.probe.write(ld.gc.PROBE_PANEL, key)
            lost += side.bus.wait_frame(key, 20.0) is None
        if gap:
            time.sleep(gap)
    return time.monotonic() - t0, lost, seq


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--probes", type=int, default=1000, help="telegrams a direction and round")
    # Long enough for every thread to have done with one telegram before the
    # next comes: a worker that finds two at once costs less a telegram.
    ap.add_argument("--gap", type=float, default=0.01, help="seconds between a probe's arrival and the next")
    ap.add_argument("--idle", type=float, default=10, help="seconds of the idle measurement of a round")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--units", type=int, default=5000)
    ap.add_argument("--blocks", type=int, default=1000)
    ap.add_argument("--channels", type=int, default=1000)
    ap.add_argument("--panels", type=int, default=10)
    ap.add_argument("--apps", type=int, default=4)
    ap.add_argument("--json", help="write the figures here")
    ap.add_argument("--profiles", help="keep callgrind's files in this directory")
    ap.add_argument("--smoke", action="store_true", help="a small configuration, a few probes")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    if shutil.which("valgrind") is None or shutil.which("callgrind_control") is None:
        print("valgrind is not installed: nothing measured")
        sys.exit(77)
    # A sanitizer's run-time maps its shadow memory where valgrind already
    # sits, and the program stops at its start.
    with open(args.binary, "rb") as f:
        if re.search(rb"__(asan|tsan|msan)_init", f.read()):
            print("a sanitized build does not run under valgrind: nothing measured")
            sys.exit(77)
    if args.smoke:
        args.units, args.blocks, args.channels, args.panels, args.apps = 300, 50, 50, 2, 1
        args.probes, args.idle, args.rounds = 5, 1, 1
    tmp = tempfile.mkdtemp(prefix="qv_quiet_cost_")
    ValgrindServer.out_dir = os.path.join(tmp, "profiles")
    os.makedirs(ValgrindServer.out_dir)
    ld.Server = ValgrindServer
    side = ld.ServerSide(args, os.path.join(tmp, "run"))
    pid = side.proc.proc.pid
    times, lost = {}, {}
    directions = ("bus_to_panel", "panel_to_bus")
    try:
        time.sleep(2)
        seq = int(time.time()) & 0xFFFF
        for r in range(args.rounds):
            control(pid, "-z")
            time.sleep(args.idle)
            times["idle%d" % r] = args.idle
            control(pid, "-d", "idle%d" % r)
            for d in directions:
                name = "%s%d" % (d, r)
                times[name], lost[name], seq = probe_round(side, pid, d, args.probes, args.gap, seq)
                control(pid, "-d", name)
    finally:
        side.close()
    dumps, names = read_dumps(ValgrindServer.out_dir)
    results = {"binary": args.binary, "probes": args.probes, "rounds": args.rounds, "lost": lost}
    for d in directions:
        per_thread = {}
        for r in range(args.rounds):
            idle = dumps.get("idle%d" % r, {})
            phase = dumps.get("%s%d" % (d, r), {})
            scale = times["%s%d" % (d, r)] / times["idle%d" % r]
            for t in set(idle) | set(phase):
                v = (phase.get(t, 0) - idle.get(t, 0) * scale) / args.probes
                per_thread[t] = v if t not in per_thread else min(per_thread[t], v)
        by_name = {}
        for t, v in per_thread.items():
            by_name[names.get(t, "other")] = by_name.get(names.get(t, "other"), 0) + v
        results[d] = {"total": sum(per_thread.values()), "threads": by_name}
        print("%s: %.0f instructions a telegram" % (d.replace("_", " "), results[d]["total"]))
        for n, v in sorted(by_name.items(), key=lambda x: -x[1]):
            if abs(v) >= 50:
                print("    %-28s %8.0f" % (n, v))
    if any(lost.values()):
        print("probes lost: %s" % lost)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    if args.profiles:
        shutil.copytree(ValgrindServer.out_dir, args.profiles, dirs_exist_ok=True)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
