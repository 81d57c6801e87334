#!/usr/bin/python3
"""A device that is away, and one that falls silent, beside the others.

The real quorvan4 as Modbus master of small Modbus TCP slaves of this
script's own, or as the AVR-NET-IO driver of small boards of its own, on
loopback. Two cases:

  away     the daemon's one device is not there (nothing listens on its
           port) and a panel's write waits for it: the "try connect" lines
           of the daemon in --seconds (default 10), at the Modbus master's
           default pace (m_sleeptime 100 ms) and at 10 ms, and for the
           AVR-NET-IO driver.
  silent   three devices, A, B and C, each polled every second; a panel
           writes to each every 0.25 s. After 3 s C keeps its
           connection and answers nothing for --silence seconds (default
           16), then answers again. Reported: how late A's and B's writes
           reach them while C is silent (from the panel's write to the
           device's receipt), p50 / p95 / max, and the writes each took.
  slow     the same, with C answering every request --slow seconds
           (default 2) late instead of not at all.
  readsonly  (Modbus master) one slave, polled every second, that answers
           every poll but a write with its echo padded by one byte (pad)
           or not at all (none: it takes the write and says nothing). The
           panel writes one register at 10 s and another 20 s later.
           Reported: the polls the slave answered in the 10 s before the
           first write and in the 30 s after it, the longest gap between
           two polls, how often each write reached the slave, and the
           master's lines of it.

Run by hand: bench/faults/device_away.py --binary BUILD/quorvan4
[--case away|silent|slow|readsonly] [--daemon modbus|avr] [--seconds 10]
[--silence 16] [--slow 2] [--smoke]. Exit code 0 when every write reached A
and B, and the slave that answers reads only was polled on after its
write and got the later write.
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import msgids  # noqa: E402
import quorvan_server as qs  # noqa: E402
import tcp_listener  # noqa: E402
import qvclient as qv  # noqa: E402

NETWORK = "[Network]\nPW_Server=\nCryptoMode=0\n"


def log(msg):
    print(msg, flush=True)


class Device(tcp_listener.Listener):
    """A Modbus TCP slave or an AVR-NET-IO board on loopback: it answers
    every request (a write of a single register or SETPORT is recorded
    with the time it came), or, while silent, takes it and answers
    nothing."""

    def __init__(self, kind, address):
        self.kind = kind
        self.silent = False
        self.slow = 0.0  # seconds each answer takes
        self.writes = None  # Modbus writes: None (echo), "pad" or "none"
        self.taken = []  # (value, monotonic time)
        self.polls = []  # monotonic times of the polls answered
        self._lock = threading.Lock()
        super().__init__(address=address)

    def handle(self, conn):
        buf = b""
        with conn:
            while True:
                try:
                    data = conn.recv(512)
                except OSError:
                    return
                if not data:
                    return
                buf += data
                while True:
                    request, buf = self._split(buf)
                    if request is None:
                        break
                    if self.silent:
                        continue
                    answer = self._answer(request)
                    if self.slow:
                        time.sleep(self.slow)  # the device's slowness
                    try:
                        conn.sendall(answer)
                    except OSError:
                        return

    def _split(self, buf):
        if self.kind == "modbus":
            if len(buf) < 6:
                return None, buf
            size = 6 + struct.unpack(">H", buf[4:6])[0]
            return (buf[:size], buf[size:]) if len(buf) >= size else (None, buf)
        end = buf.find(b"\r\n")
        return (buf[:end], buf[end + 2:]) if end >= 0 else (None, buf)

    def _answer(self, request):
        now = time.monotonic()
        if self.kind == "modbus":
            fc = request[7]
            if fc == 6:
                with self._lock:
                    self.taken.append((struct.unpack(">H", request[10:12])[0], now))
                if self.writes == "pad":
                    return request[:4] + struct.pack(">H", 7) + request[6:] + b"\0"
                return b"" if self.writes == "none" else request
            with self._lock:
                self.polls.append(now)
            count = struct.unpack(">H", request[10:12])[0]
            body = bytes([fc, 2 * count]) + b"\0" * (2 * count)
            return request[:4] + struct.pack(">H", len(body) + 1) + request[6:7] + body
        text = request.decode("ascii", "replace")
        if text.startswith("SETPORT"):
            with self._lock:
                self.taken.append((int(text.split(".")[1]), now))
            return b"ACK\r\n"
        return b"0\r\n"

    def values(self):
        with self._lock:
            return list(self.taken)

    def polls_between(self, start, end):
        with self._lock:
            return sum(1 for t in self.polls if start <= t < end)

    def longest_gap(self, start, end):
        """The longest time without a poll from start to end."""
        with self._lock:
            times = [start] + [t for t in self.polls if start <= t < end] + [end]
        return max(b - a for a, b in zip(times, times[1:]))


def modbus_files(devices, addresses, sleeptime):
    """Per device: a register polled every second, and a unit of 200
    single registers written through 8/<n>/i."""
    units = "[PV]\nEis_Typ=10\nAddr_Write=8:9:0\n"
    master = "[Global]\nm_use_it=1\nm_timeout_=200\nm_comm_port=\nm_sleeptime=%d\n" % sleeptime
    n = 0
    for d, (address, port) in enumerate(zip(addresses, devices)):
        units += "[SP%d]\nEis_Typ=10\nAddr_Write=8:%d:0\n" % (d, d)
        where = "modbus_addr=1\nregister_anzahl=1\ntcp_addr=%s\ntcp_port=%d\n" % (address, port)
        master += ("[unit_%d]\nfunction_code=3\nregister_addr=60\nanzahl_knx_variablen=1\ninterval=1000\neib_unit=PV\n"
                   % n) + where
        master += ("[unit_%d]\nfunction_code=6\nregister_addr=0\nanzahl_knx_variablen=200\ninterval=1000\n"
                   "eib_unit=SP%d\n" % (n + 1, d)) + where
        n += 2
    return {
        "config_default/quorvan_network.ini": NETWORK,
        "config_default/quorvan_eib_units.ini": units,
        "config_default/quorvan_modbus.ini": master,
    }


def avr_files(devices, addresses):
    """Per board: polled every second; its output 1 written through 8/<n>/0."""
    units = ""
    boards = "[Global]\nm_use_it=1\n"
    for d, (address, port) in enumerate(zip(addresses, devices)):
        units += "[IN%d]\nEis_Typ=1\nAddr_Write=9:%d:0\n[OUT%d]\nEis_Typ=10\nAddr_Write=8:%d:0\n" % (d, d, d, d)
        boards += ("[unit_%d]\nuse_it=1\ntcp_addr_port=%s:%d\nread_interval=1000\nEib_Unit_Digital_In_0=IN%d\n"
                   "Eib_Unit_Digital_Out_0=OUT%d\n" % (d, address, port, d, d))
    return {
        "config_default/quorvan_network.ini": NETWORK,
        "config_default/quorvan_eib_units.ini": units,
        "config_default/quorvan_avr_net_io.ini": boards,
    }


def write_of(daemon, device, value):
    """The panel's write of `value` (EIS 10) to device n: one of its
    registers, or output 1 of a board."""
    sub = value % 200 if daemon == "modbus" else 0
    return bytes([1, 1, 250, 10, 8, device, sub, 10, 2, 3]) + struct.pack(">H", value) + b"\0" * 12


def start(a, files):
    base = qs.make_base_dir(files)
    port = qs.free_port()
    server = qs.start_server(a.binary, base, ["-port", str(port)], port=port)
    client = qv.connect(port, timeout=10).served()
    return base, server, client


def run_away(a, daemon, sleeptime):
    """The try-connect lines in a.seconds with the one device away and a
    write waiting for it."""
    nobody = qs.free_port()  # nothing listens there
    files = modbus_files([nobody], ["127.0.0.1"], sleeptime) if daemon == "modbus" else avr_files([nobody],
                                                                                                  ["127.0.0.1"])
    base, server, client = start(a, files)
    tag = "MODBUS_MASTER" if daemon == "modbus" else "AVR_NET_IO"
    try:
        qs.wait_until(lambda: server.count(tag + "::try connect to:") > 0, 30)
        client.send(msgids.NetVar, write_of(daemon, 0, 7))
        time.sleep(1.0)  # the write has been tried: the count starts from here
        before = server.count(tag + "::try connect to:")
        time.sleep(a.seconds)  # the span counted
        lines = server.count(tag + "::try connect to:") - before
    finally:
        client.close()
        server.stop()
        qs.remove_base_dir(base)
    return lines


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def run_silent(a, daemon, slow=0.0):
    """C silent for a.silence seconds, or with `slow`, answering each
    request that many seconds late for as long."""
    addresses = ["127.0.0.1", "127.0.0.2", "127.0.0.3"]
    devices = [Device(daemon, address) for address in addresses]
    files = (modbus_files([d.port for d in devices], addresses, 100) if daemon == "modbus" else
             avr_files([d.port for d in devices], addresses))
    base, server, client = start(a, files)
    sent = {0: {}, 1: {}}
    value = 1
    try:
        t0 = time.monotonic()
        silent_from = t0 + 3.0
        silent_to = silent_from + a.silence
        end = silent_to + 3.0
        while time.monotonic() < end:
            now = time.monotonic()
            if slow:
                devices[2].slow = slow if silent_from <= now < silent_to else 0.0
            else:
                devices[2].silent = silent_from <= now < silent_to
            for d in (0, 1, 2):
                if d < 2:
                    sent[d][value] = time.monotonic()
                client.send(msgids.NetVar, write_of(daemon, d, value))
            value += 1
            time.sleep(0.25)  # the panel's pace
        qs.wait_until(lambda: all(len(devices[d].values()) >= len(sent[d]) for d in (0, 1)), 60)
    finally:
        client.close()
        server.stop()
        qs.remove_base_dir(base)
        for d in devices:
            d.close()
    late = []
    taken = 0
    for d in (0, 1):
        got = {v: t for v, t in devices[d].values()}
        taken += sum(1 for v in sent[d] if v in got)
        late += [got[v] - t for v, t in sent[d].items() if v in got and silent_from <= t < silent_to]
    return {"late": late, "taken": taken, "written": len(sent[0]) + len(sent[1])}


def run_readsonly(a, writes):
    """One slave that answers its polls but a write as `writes` says; the
    spans are a.span times 10, 20 and 10 s."""
    device = Device("modbus", "127.0.0.1")
    device.writes = writes
    base, server, client = start(a, modbus_files([device.port], ["127.0.0.1"], 100))
    try:
        qs.wait_until(lambda: device.polls_between(0, time.monotonic()) > 0, 30)
        t0 = time.monotonic()
        time.sleep(10.0 * a.span)  # the polls before the write
        client.send(msgids.NetVar, write_of("modbus", 0, 1))
        time.sleep(20.0 * a.span)  # the later write comes after the first
        client.send(msgids.NetVar, write_of("modbus", 0, 2))
        time.sleep(10.0 * a.span)  # the span counted after the first write
        lines = server.output()
    finally:
        client.close()
        server.stop()
        qs.remove_base_dir(base)
        device.close()

    def count(text):
        return sum(text in line for line in lines)
    sends = [v for v, _ in device.values()]
    wrote, end = t0 + 10 * a.span, t0 + 40 * a.span
    return {"before": device.polls_between(t0, wrote), "after": device.polls_between(wrote, end),
            "gap": device.longest_gap(wrote, end), "first": sends.count(1), "later": sends.count(2), "lost_lines": count("::slave 127.0.0.1 lost"),
            "bad_lines": count("BAD REPLY"), "odd_lines": count("ANSWER TO A WRITE"),
            "said_lost": count("did not reach the slave 127.0.0.1")}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--case", action="append", choices=("away", "silent", "slow", "readsonly"))
    p.add_argument("--daemon", action="append", choices=("modbus", "avr"))
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--silence", type=float, default=16.0)
    p.add_argument("--slow", type=float, default=2.0)
    p.add_argument("--smoke", action="store_true",
                   help="2 s away, 4 s of silence, the Modbus master only; a slave padding its echoes for 4 s")
    a = p.parse_args()
    a.binary = os.path.abspath(a.binary)
    a.span = 1.0
    if a.smoke:
        a.seconds, a.silence, a.daemon, a.span = 2.0, 4.0, a.daemon or ["modbus"], 0.1
        a.case = a.case or ["away", "silent", "readsonly"]
    daemons = a.daemon or ["modbus", "avr"]
    ok = True
    for case in a.case or ["away", "silent", "slow", "readsonly"]:
        if case == "readsonly":
            for writes in ("pad",) if a.smoke else ("pad", "none"):
                r = run_readsonly(a, writes)
                log("readsonly %-4s: polls answered %d in the %.0f s before the write, %d in the %.0f s after "
                    "(longest gap %.1f s); the first write reached the slave %d times, the later one %d; lines: %d \"slave "
                    "lost\", %d \"BAD REPLY\", %d \"ANSWER TO A WRITE\", %d \"did not reach\""
                    % (writes, r["before"], 10 * a.span, r["after"], 30 * a.span, r["gap"], r["first"], r["later"], r["lost_lines"],
                       r["bad_lines"], r["odd_lines"], r["said_lost"]))
                ok = ok and r["after"] > 0 and r["later"] > 0
            continue
        for daemon in daemons:
            if case == "away":
                for sleeptime in ((100, 10) if daemon == "modbus" else (None,)):
                    lines = run_away(a, daemon, sleeptime)
                    pace = " m_sleeptime %d ms" % sleeptime if sleeptime else ""
                    log("away   %-6s%s: %d \"try connect\" lines in %.0f s" % (daemon, pace, lines, a.seconds))
            else:
                slow = a.slow if case == "slow" else 0.0
                r = run_silent(a, daemon, slow)
                late = r["late"]
                what = "C's silence" if not slow else "C's %.0f-s answers" % slow
                log("%-6s %-6s: A and B during %.0f s of %s: late p50 %.2f s, p95 %.2f s, max %.2f s, "
                    "%d of %d writes more than 1 s late; %d of %d writes taken"
                    % (case, daemon, a.silence, what, percentile(late, 50), percentile(late, 95),
                       max(late) if late else float("nan"), sum(1 for x in late if x > 1.0), len(late), r["taken"],
                       r["written"]))
                ok = ok and r["taken"] == r["written"]
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
