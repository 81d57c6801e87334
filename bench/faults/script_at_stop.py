#!/usr/bin/python3
"""The telegrams the script daemon has not yet seen when the server stops.

The real quorvan4 with a server-wide script whose "OnNetvar" prints every
telegram it is handed. The script daemon hands its script one telegram per
100 ms tick, so a panel writing the script's unit every --pace-ms (5 ms by
default) leaves a backlog of a few hundred. For 1.2 to 2.2 s the panel
writes, then asks for the daemons' state; once the answer shows that the
server has taken and routed every write, the server gets SIGTERM at once.
--stops times (default 8), each with a server of its own.

A write the script was not handed before the stop is said: "SCRIPT::close
- N telegrams not passed to the script, lost", and the exit status is 1.
Reported per stop: the writes, those the script saw, those the stop said
lost, those gone without a word, and the exit status.

The host is loaded as a busy board is (--calm leaves it alone): the server
runs on --cpus cores of its own (2 by default, the last of those this
process may use), each with a busy loop beside it, which ends with the
stop.

Run by hand: bench/faults/script_at_stop.py --binary BUILD/quorvan4
[--pace-ms 5] [--stops 8] [--cpus 2] [--calm] [--smoke]. Exit code 0 when
no write went without a word and every stop that lost one ended with 1.
"""
import argparse
import contextlib
import os
import random
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import msgids  # noqa: E402
import quorvan_server as qs  # noqa: E402
import qvclient as qv  # noqa: E402
from fault_case import each_case, stop_server  # noqa: E402

UNIT = (1, 0, 1)
FILES = {
    # No password: a panel is served without logging in.
    "config_default/quorvan_network.ini": "[Network]\nPW_Server=\nCryptoMode=0\n",
    "config_default/quorvan_eib_units.ini": "[In]\nEis_Typ=1\nAddr_Write=1:0:1\n",
    # Only the panel's writes: at the old release the script also gets the
    # unit values the server publishes at its start.
    "config_default/quorvan_lua.lua": "function OnNetvar(name, value, src, dst, cmd)\n"
                                      "  if cmd == 'CMD_WRITE' then qvn_print('seen ' .. name) end\n"
                                      "end\n",
}
SEEN = "SCRIPT::l_qvn_print: seen In"
LOST_LINE = re.compile(r"SCRIPT::close - (\d+) telegrams not passed to the script, lost")


def log(msg):
    print(msg, flush=True)


@contextlib.contextmanager
def loaded_cores(cpus, calm):
    """The cores the server runs on, each with a busy loop unless calm; the
    loops end with the block."""
    loops = []
    try:
        if not calm:
            for cpu in cpus:
                loops.append(subprocess.Popen(["taskset", "-c", str(cpu), sys.executable, "-c", "while True: pass"]))
        yield ",".join(str(c) for c in cpus)
    finally:
        for p in loops:
            p.kill()
            p.wait()


def one_stop(a, cores):
    base = qs.make_base_dir(FILES)
    port = qs.free_port()
    server = qs.QuorvanServer("taskset", base, ["-c", cores, a.binary, "-port", str(port)])
    client = None
    try:
        server.start().wait_ready("SCRIPT::open", 60, port)
        client = qv.connect(port, timeout=10).served()
        end = time.monotonic() + random.uniform(1.2, 2.2)
        sent = 0
        due = time.monotonic()
        while time.monotonic() < end:
            client.send(msgids.NetVar, qv.netvar(UNIT, sent % 2))
            sent += 1
            due += a.pace_ms / 1000.0
            left = due - time.monotonic()
            if left > 0:
                time.sleep(left)  # the panel's pace
        # Its answer comes after every write sent before it has been routed.
        client.send(msgids.Req_Daemon_State)
        client.wait_for(msgids.Daemon_State, 30)
        code, stop_s = stop_server(server)
    finally:
        if client:
            client.close()
        server.stop()
        qs.remove_base_dir(base)
    text = server.log()
    seen = text.count(SEEN)
    said = sum(int(n) for n in LOST_LINE.findall(text))
    full = text.count("SCRIPT::OnNetvar - script queue full")
    return {"sent": sent, "seen": seen, "said": said, "silent": sent - seen - said, "full": full, "code": code,
            "stop_s": stop_s}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--pace-ms", type=float, default=5.0)
    p.add_argument("--stops", type=int, default=8)
    p.add_argument("--cpus", type=int, default=2)
    p.add_argument("--calm", action="store_true", help="no busy loops beside the server")
    p.add_argument("--smoke", action="store_true", help="one stop, no busy loops")
    a = p.parse_args()
    a.binary = os.path.abspath(a.binary)
    if a.smoke:
        a.stops, a.calm = 1, True
    usable = sorted(os.sched_getaffinity(0))
    cpus = usable[-max(1, min(a.cpus, len(usable))):]
    log("a write every %g ms for 1.2 to 2.2 s, then SIGTERM; %d stops; the server on cores %s, %s"
        % (a.pace_ms, a.stops, ",".join(map(str, cpus)), "calm" if a.calm else "a busy loop on each"))
    log("%-5s %6s %6s %6s %8s %5s %7s" % ("stop", "writes", "seen", "said", "no word", "exit", "stop s"))
    ok = True
    crashed = []
    with loaded_cores(cpus, a.calm) as cores:
        for n in range(1, a.stops + 1):
            with each_case("stop %d" % n, crashed):
                r = one_stop(a, cores)
                log("%-5d %6d %6d %6d %8d %5s %7.1f%s" % (n, r["sent"], r["seen"], r["said"], r["silent"], r["code"],
                                                         r["stop_s"], "  (script queue full)" if r["full"] else ""))
                ok = ok and r["silent"] == 0 and r["code"] == (1 if r["said"] else 0)
    return 0 if ok and not crashed else 1


if __name__ == "__main__":
    sys.exit(main())
