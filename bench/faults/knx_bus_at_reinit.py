#!/usr/bin/python3
"""Group writes from the KNX bus across a re-initialisation.

The real quorvan4 on the simulated TP-UART chip of tests/support/tpuart_sim.py.
The bus writes the 4-byte values 0, 1, 2, ... to 1/2/3, one frame every
--pace-ms (default: 10 ms, then 1 ms), from 1 s before a panel asks for a
re-initialisation (message 500, which runs 5 s later) until 3 s after the
KNX daemon has started again. A panel connected before the first write
counts the values that reach it. Each case runs once with the demo's unit
table (config_default/quorvan_eib_units.ini) and once with --units units
(default 20,000).

Reported per table and pace: the writes on the bus, those that reached the
panel, those the server said it dropped (the routing queue's overflow
lines), those gone without a word (neither), the lines that say the bus
was not listened to, and how long the re-initialisation took (its close of
the KNX daemon to the daemon's start).

Run by hand: bench/faults/knx_bus_at_reinit.py --binary BUILD/quorvan4
[--pace-ms 10 --pace-ms 1] [--units 20000] [--table demo --table units]
[--runs 1] [--smoke]. Exit code 0 when no write went without a word.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import msgids  # noqa: E402
import quorvan_server as qs  # noqa: E402
import qvclient as qv  # noqa: E402
import tpuart_sim  # noqa: E402
# The server's files and the log line of the script beside this one.
from knx_queue_at_stop import NETWORK, eibd_file, log  # noqa: E402

# The bus writes' source, destination and origin in the panel's records.
SOURCE = (1, 1, 20)
TARGET = (1, 2, 3)
FROM_EIBD = 11
CMD_WRITE = 2


def demo_units():
    with open(os.path.join(ROOT, "config_default", "quorvan_eib_units.ini"), encoding="utf-8") as f:
        return f.read()


def many_units(count):
    parts = []
    for i in range(count):
        parts.append("[U%d]\nEis_Typ=1\nAddr_Write=%d:%d:%d\n" % (i, 2 + i // 2048, (i // 256) % 8, i % 256))
    return "\n".join(parts)


class Panel:
    """A panel's connection, read on a thread of its own: the values of the
    bus writes to TARGET that reached it."""

    def __init__(self, port):
        self.client = qv.connect(port, timeout=10).served()
        self.values = set()
        self.last = time.monotonic()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                typ, p = self.client.recv(0.5)
            except socket.timeout:
                continue
            except (OSError, ValueError):
                return
            if typ == msgids.NetVar and len(p) >= 14 and tuple(p[4:7]) == TARGET and p[7] == FROM_EIBD and \
                    p[8] == CMD_WRITE:
                self.values.add(int.from_bytes(p[10:14], "big"))
                self.last = time.monotonic()

    def close(self):
        self._stop = True
        self._thread.join(5)
        self.client.close()


class Bus:
    """Writes the rising values to TARGET on the simulated chip's line, one
    frame every pace_ms, on a thread of its own until stopped."""

    def __init__(self, sim, pace_ms):
        self.sim = sim
        self.pace = pace_ms / 1000.0
        self.sent = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        due = time.monotonic()
        while not self._stop:
            frame = tpuart_sim.group_frame(SOURCE, TARGET, CMD_WRITE, data=self.sent.to_bytes(4, "big"))
            self.sim.inject(frame)
            self.sent += 1
            due += self.pace
            time.sleep(max(0.0, due - time.monotonic()))  # the bus's pace

    def stop(self):
        self._stop = True
        self._thread.join(10)
        return self.sent


def said_dropped(text):
    """The routing queue's overflow lines count what they dropped."""
    return sum(int(n) for n in re.findall(r"SendNetvar_Intern - buffer overflow, (\d+) telegrams", text))


def stamp_s(line):
    """Seconds of the day of a log line's time stamp (hh:mm:ss:mmm)."""
    m = re.match(r"(\d\d):(\d\d):(\d\d):(\d\d\d)", line)
    if not m:
        return None
    h, mi, s, ms = (int(x) for x in m.groups())
    return h * 3600 + mi * 60 + s + ms / 1000.0


def reinit_s(output):
    """From the re-initialisation's close of the KNX daemon to its start."""
    closed = [stamp_s(line) for line in output if "EIBD::close" in line]
    inits = [stamp_s(line) for line in output if "EIBD_UART::INIT_EIB_COMMUNICATION" in line]
    if not closed or len(inits) < 2 or closed[0] is None or inits[1] is None:
        return float("nan")
    return (inits[1] - closed[0]) % 86400


def run_case(a, table, pace_ms):
    tmp = tempfile.mkdtemp(prefix="qv_knxbus_")
    device = os.path.join(tmp, "ttyKNX")
    sim = tpuart_sim.TpUartSim(device)
    files = {
        "config_default/quorvan_eibd.ini": eibd_file(device),
        "config_default/quorvan_network.ini": NETWORK,
        "config_default/quorvan_eib_units.ini": demo_units() if table == "demo" else many_units(a.units),
    }
    base = qs.make_base_dir(files)
    port = qs.free_port()
    server = qs.start_server(a.binary, base, ["-port", str(port)], port=port, timeout=120)
    panel = None
    bus = None
    try:
        if server.wait_for("EIBD_UART::serial line %s up" % device, 60) is None:
            raise RuntimeError("the line did not come up:\n" + server.tail())
        panel = Panel(port)
        bus = Bus(sim, pace_ms).start()
        time.sleep(1.0)  # the bus before the request
        panel.client.send(msgids.Req_Reinit)
        if server.wait_for("EIBD_UART::INIT_EIB_COMMUNICATION", 120, times=2) is None:
            raise RuntimeError("no re-initialisation:\n" + server.tail())
        time.sleep(3.0)  # the bus after the start
        sent = bus.stop()
        bus = None
        # Until the last write has reached the panel, or nothing has for 5 s.
        qs.wait_until(lambda: sent - 1 in panel.values or time.monotonic() - panel.last > 5, 60)
        server.signal(signal.SIGTERM)
        server.wait_exit(60)
    finally:
        if bus:
            bus.stop()
        if panel:
            panel.close()
        server.stop()
        sim.close()
    text = server.log()
    reached = len(panel.values) if panel else 0
    dropped = said_dropped(text)
    result = {"table": table, "pace": pace_ms, "sent": sent, "reached": reached, "said": dropped,
              "lost": max(0, sent - reached - dropped), "gap_lines": text.count("was not listened to"),
              "reinit_s": reinit_s(server.output())}
    qs.remove_base_dir(base)
    shutil.rmtree(tmp, ignore_errors=True)
    return result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--pace-ms", type=float, action="append")
    p.add_argument("--units", type=int, default=20000)
    p.add_argument("--table", action="append", choices=("demo", "units"))
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--smoke", action="store_true", help="the demo's table at 10 ms, once")
    a = p.parse_args()
    a.binary = os.path.abspath(a.binary)
    paces = a.pace_ms or [10.0, 1.0]
    tables = a.table or ["demo", "units"]
    if a.smoke:
        paces, tables, a.runs = [10.0], ["demo"], 1
    log("bus writes to %d/%d/%d across a re-initialisation; units: the demo's table, or %d" % (TARGET + (a.units,)))
    log("%-6s %7s %6s %8s %8s %8s %6s %10s" % ("table", "pace ms", "on bus", "reached", "dropped", "no word",
                                               "gap", "reinit s"))
    ok = True
    for table in tables:
        for pace in paces:
            for _ in range(a.runs):
                r = run_case(a, table, pace)
                log("%-6s %7.1f %6d %8d %8d %8d %6d %10.2f" % (r["table"], r["pace"], r["sent"], r["reached"],
                                                               r["said"], r["lost"], r["gap_lines"], r["reinit_s"]))
                ok = ok and r["lost"] == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
