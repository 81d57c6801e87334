#!/usr/bin/python3
"""A counter block fed pulses across re-initialisations and stops.

The real quorvan4 with one logic block, a pulse counter (Typ 10, mode 0)
on the unit Pulse, whose total goes to the unit Total and is kept in
"quorvan_logic_gui_counter.ini". A panel sends a pulse (a write of 1, then
of 0) every --pace-ms (2 and 50 by default), and:

  reinit   asks for a re-initialisation (message 500, which runs about 5 s
           later) --reinits times (default 5), pulsing on through each;
           then stops pulsing, waits until the logic has counted what it
           took (or 10 s), and stops the server with SIGTERM;
  stop     pulses for 1 to 3 s, then asks for the daemons' state and, once
           the answer shows that the server has taken every pulse, sends
           SIGTERM at once; --stops times (default 5), each start going on
           from the counter file.

A pulse the server took is counted once in the stored total, or the loss
is said: "DAEMOND::close - LOGIC_GUI - N routed telegrams lost" (the
worker busy past the stop's bound; a pulse is two telegrams) and exit
status 1. Reported per case and pace: the pulses sent, the stored total,
the pulses lost without a word, what the stop said, and the exit status of
every stop.

Run by hand: bench/faults/logic_pulses.py --binary BUILD/quorvan4
[--pace-ms 2 --pace-ms 50] [--reinits 5] [--stops 5] [--case stop ...]
[--smoke]. Exit code 0 when no pulse went without a word.
"""
import argparse
import os
import random
import re
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import msgids  # noqa: E402
import quorvan_server as qs  # noqa: E402
import qvclient as qv  # noqa: E402
from fault_case import stop_server  # noqa: E402

CASES = ("reinit", "stop")
PULSE, TOTAL = (1, 0, 1), (1, 0, 2)
COUNTER_FILE = os.path.join("config_default", "quorvan_logic_gui_counter.ini")
FILES = {
    # No password: a panel is served without logging in.
    "config_default/quorvan_network.ini": "[Network]\nPW_Server=\nCryptoMode=0\n",
    "config_default/quorvan_eib_units.ini": "[Pulse]\nEis_Typ=1\nAddr_Write=1:0:1\n\n"
                                            "[Total]\nEis_Typ=9\nAddr_Write=1:0:2\n",
    "config_default/quorvan_logic_gui.ini": "[Control_0]\nUseIt=1\nTyp=10\nName=pulses\nTypLogic=0\n"
                                            "EibUnitIn_0=Pulse\nEibUnitOut_1=Total\n",
}
ON = qv.netvar_value(PULSE, 1, 1)
OFF = qv.netvar_value(PULSE, 0, 1)
LOST_LINE = re.compile(r"DAEMOND::close - LOGIC_GUI - (\d+) routed telegrams lost")


def log(msg):
    print(msg, flush=True)


def stored_total(base):
    """The counter's total in the counter file; 0 when it holds none."""
    try:
        with open(os.path.join(base, COUNTER_FILE)) as f:
            text = f.read()
    except OSError:
        return 0
    section = None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Actual]" and line.startswith("pulses="):
            return int(round(float(line.split("=", 1)[1])))
    return 0


class Panel:
    """A panel that sends from the caller's thread and reads on its own: the
    totals the logic writes, and the answers to its state requests."""

    def __init__(self, port):
        self.client = qv.connect(port, timeout=10).served()
        self.total = None
        self.states = 0
        self._changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                typ, payload = self.client.recv(3600)
            except (OSError, ValueError, ConnectionError):
                with self._changed:
                    self._changed.notify_all()
                return
            with self._changed:
                if typ == msgids.NetVar and len(payload) == 24 and tuple(payload[4:7]) == TOTAL:
                    self.total = int(round(struct.unpack(">f", payload[10:14])[0]))
                elif typ == msgids.Daemon_State:
                    self.states += 1
                self._changed.notify_all()

    def pulse(self):
        self.client.send(msgids.NetVar, ON)
        self.client.send(msgids.NetVar, OFF)

    def wait(self, predicate, timeout):
        with self._changed:
            return self._changed.wait_for(predicate, timeout)

    def taken(self, timeout=30):
        """Asks for the daemons' state: its answer comes after every pulse
        sent before it has been taken and routed."""
        before = self.states
        self.client.send(msgids.Req_Daemon_State)
        return self.wait(lambda: self.states > before, timeout)

    def close(self):
        try:
            self.client.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.client.close()


def pulse_while(panel, pace_s, go_on):
    """Pulses at the pace until go_on() is false; the pulses sent."""
    sent = 0
    due = time.monotonic()
    while go_on():
        panel.pulse()
        sent += 1
        due += pace_s
        left = due - time.monotonic()
        if left > 0:
            time.sleep(left)  # the panel's pace
    return sent


def run_reinit(a, pace_ms):
    base = qs.make_base_dir(FILES)
    port = qs.free_port()
    server = qs.start_server(a.binary, base, ["-port", str(port)], port=port)
    panel = None
    try:
        panel = Panel(port)
        sent = 0
        for k in range(a.reinits):
            panel.client.send(msgids.Req_Reinit)
            end = [None]

            def go_on():
                # On until a second after the re-initialisation's status pass.
                if end[0] is None and server.count("Update status intern") >= k + 2:
                    end[0] = time.monotonic() + 1.0
                return end[0] is None or time.monotonic() < end[0]
            sent += pulse_while(panel, pace_ms / 1000.0, go_on)
        panel.taken()
        panel.wait(lambda: panel.total == sent, 10)
        seen = panel.total
        code, stop_s = stop_server(server)
    finally:
        if panel:
            panel.close()
        server.stop()
    text = server.log()
    stored = stored_total(base)
    qs.remove_base_dir(base)
    said = sum(int(n) for n in LOST_LINE.findall(text)) // 2
    return {"sent": sent, "stored": stored, "seen": seen, "said": said, "codes": [code], "stop_s": [stop_s]}


def run_stop(a, pace_ms):
    base = qs.make_base_dir(FILES)
    sent = 0
    said = 0
    codes, stops = [], []
    try:
        for _ in range(a.stops):
            port = qs.free_port()
            server = qs.start_server(a.binary, base, ["-port", str(port)], port=port)
            panel = None
            try:
                panel = Panel(port)
                end = time.monotonic() + random.uniform(1.0, 3.0)
                sent += pulse_while(panel, pace_ms / 1000.0, lambda: time.monotonic() < end)
                if not panel.taken():
                    raise RuntimeError("no answer to the state request:\n" + server.tail())
                code, stop_s = stop_server(server)
            finally:
                if panel:
                    panel.close()
                server.stop()
            said += sum(int(n) for n in LOST_LINE.findall(server.log())) // 2
            codes.append(code)
            stops.append(stop_s)
        stored = stored_total(base)
    finally:
        qs.remove_base_dir(base)
    return {"sent": sent, "stored": stored, "seen": None, "said": said, "codes": codes, "stop_s": stops}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--pace-ms", type=float, action="append")
    p.add_argument("--reinits", type=int, default=5)
    p.add_argument("--stops", type=int, default=5)
    p.add_argument("--case", action="append", choices=CASES)
    p.add_argument("--smoke", action="store_true", help="one re-initialisation and one stop at 5 ms")
    a = p.parse_args()
    a.binary = os.path.abspath(a.binary)
    paces = a.pace_ms or [2.0, 50.0]
    if a.smoke:
        a.reinits, a.stops, paces = 1, 1, [5.0]
    cases = a.case or list(CASES)
    log("a pulse every %s ms; %d re-initialisations, %d stops" % (" and ".join("%g" % x for x in paces), a.reinits,
                                                                   a.stops))
    log("%-7s %7s %7s %7s %8s %8s %-16s %s" % ("case", "pace ms", "sent", "stored", "no word", "said", "exit",
                                               "stop s"))
    ok = True
    for case in cases:
        for pace in paces:
            r = run_reinit(a, pace) if case == "reinit" else run_stop(a, pace)
            silent = r["sent"] - r["stored"] - r["said"]
            log("%-7s %7g %7d %7d %8d %8d %-16s %s" % (
                case, pace, r["sent"], r["stored"], silent, r["said"], ",".join(str(c) for c in r["codes"]),
                ",".join("%.1f" % s for s in r["stop_s"])))
            # Counted twice is as wrong as lost; a stop that lost nothing ends with 0.
            ok = ok and silent == 0 and (r["said"] > 0 or all(c == 0 for c in r["codes"]))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
