#!/usr/bin/python3
"""A web app user's and a text API client's writes across a
re-initialisation and a stop, and the datagrams of the UDP receivers
across a re-initialisation: answered, on the line, refused or gone without
a word.

The real quorvan4 on the simulated TP-UART chip of tests/support/tpuart_sim.py,
and the server sends the next frame without its pause (TpUartSleeptime=0).
One writer, a web app
user (web) or a text API client over TCP (api), writes the rising values
1, 2, 3, ... to a 4-byte unit, one every --pace-ms (default: 0.5 and 20),
and after every 20 writes (and at the end) a request the server answers on
the same connection: the web user writes an internal address, whose echo
comes back to him; the API client asks for the values of all units. A
write counts as answered once the answer of a later request came: the
server serves a connection's requests in order.

  reinit   the chip confirms each frame at once: a line that keeps up. A
           panel asks for a re-initialisation (message 500, which runs
           5 s later); the writer starts 4 s after the request and goes on
           until 2 s after the re-initialisation has opened the line again,
           connecting anew when the re-initialisation closed his
           connection; then the line is given 5 s of quiet.
  stop     the chip confirms each frame --stop-frame-ms late (default 40:
           a busy bus, so the stop takes its time to send what waits). The
           writer writes for 2 s, then the server gets SIGTERM; the writer
           goes on until his connection ends.

The UDP receivers (reinit only): another server on the broadcast link
(broadcast), a CODESYS controller (csys), an ekey reader (ekey: the user
id of a scan), a heating controller (heating: an analog value, to a
4-byte float unit) or a program on the text API over UDP (apiudp: a
write) sends the rising values to the unit as datagrams from 127.0.0.1,
one every --pace-ms, from 3 s after the request (a second or two before
the re-initialisation) until 2 s after the receiver reads again; with
--reinits N, across N re-initialisations one after the other (a datagram
in hand at a close is rare: the text API lost one at about every second
re-initialisation at 0.5 ms). Each datagram
counts as answered: nobody answers a datagram. "counted" is what the
receiver's lines "<tag>::socket_close - UDP port P not listened to for T ms: N
datagrams that came meanwhile dropped" and "<tag>::N datagrams dropped: the
receive buffer was full" say; "window" is how long the
receiver did not read: from its close to its next reader's start.

Reported per case: the writes sent, answered, refused (the web app's and
the API's answer with the value the unit keeps), on the line, counted by the stop's line "EIBD::close
- N telegrams queued for the bus could not be sent", answered but neither
on the line, refused nor counted ("no word"), the server's exit status and
how long the stop took.

Run by hand: bench/faults/door_writes.py --binary BUILD/quorvan4
[--pace-ms 0.5 --pace-ms 20] [--stop-frame-ms 40] [--case web-reinit ...]
[--reinits N] [--smoke]. Exit code
0 when no answered write went without a word.
"""
import argparse
import contextlib
import os
import re
import signal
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
import tpuart_sim  # noqa: E402
import web_user  # noqa: E402
from fault_case import each_case  # noqa: E402
from knx_queue_at_stop import simulated_chip, wait_quiet  # noqa: E402

UDP_KINDS = ("broadcast", "csys", "ekey", "heating", "apiudp")
CASES = ("web-reinit", "api-reinit", "web-stop", "api-stop") + tuple(k + "-reinit" for k in UDP_KINDS)
NETWORK = "[Network]\nPW_Server=\nCryptoMode=0\n"
WEBAPP = "[Global]\nm_use_it=1\nm_port=%d\nm_str_passwd=secret\n"
API_FILE = "[Global]\nm_use_it=1\nm_port=%d\nm_protokoll_net=0\n"
UNIT = (1, 6, 1)
ECHO = (16, 0, 1)
MARKER = "cmd_knx_write:31/7/255="
UNITS = ("[Marker]\nEis_Typ=1\nAddr_Write=31:7:255\n\n[Unit]\nEis_Typ=11\nAddr_Write=1:6:1\n\n"
         "[Echo]\nEis_Typ=11\nAddr_Write=16:0:1\n")
UNIT_COUNT = 3
SYNC_EVERY = 20


def log(msg):
    print(msg, flush=True)


def paced(next_at, pace_s):
    """Sleeps until the next write of a writer at pace_s is due (one that
    fell behind writes at once) and returns when the one after is due."""
    next_at += pace_s
    delay = next_at - time.monotonic()
    if delay <= 0:
        return time.monotonic()
    time.sleep(delay)  # the writer's pace
    return next_at


# The UDP receivers: their tag in the lines, the line that ends their
# close, and the file that sets them up on a port.
UDP_TAGS = {"broadcast": "NETVAR", "csys": "CSYS_NETWORK", "ekey": "EKEY", "heating": "Hanazeder", "apiudp": "API"}
UDP_CLOSES = {"broadcast": "NETVAR::socket_close", "csys": "CSYS_NETWORK::socket_close", "ekey": "EKEY::close()",
              "heating": "Hanazeder::close()", "apiudp": "API::close"}
UDP_FILES = {
    "broadcast": ("quorvan_network.ini", NETWORK + "BroadcastIpAdress=127.0.0.1\nPortBroadcast=%d\n"
                  "BroadcastSend=0\nBroadcastReceive=1\n"),
    "csys": ("quorvan_csysd.ini", "[Global]\nm_fuse_it=1\nPortCodeSys=%d\nUseAck=0\n[Filter]\nHG_0=1\n"
             "HG_IP_0=127.0.0.1\n"),
    "ekey": ("quorvan_ekey.ini", "[Global]\nm_use_it=1\nm_port=%d\nm_allowed_sender=127.0.0.1\n"
             "m_eib_unit_user_id=Unit\n"),
    "heating": ("quorvan_hanazeder.ini", "[Global]\nm_use_it=1\nm_port=%d\nm_allowed_sender=127.0.0.1\n"
                "[unit_0]\nuse_it=1\nmodul_nr=3\neib_unit_analog_io0=Unit\n"),
    "apiudp": ("quorvan_api.ini", "[Global]\nm_use_it=1\nm_port=%d\nm_protokoll_net=1\nm_peers=127.0.0.1\n"),
}
HEATING_OFFSET = 32768  # value v goes out as v - 32768 tenths: 65535 values


def udp_datagram(kind, v):
    """The device's datagram that writes v to UNIT."""
    if kind == "apiudp":
        return ("cmd_knx_write:%d/%d/%d=%d" % (UNIT + (v,))).encode()
    tgm = bytes((1, 1, 9, 11)) + bytes(UNIT) + bytes((0, 2, 5)) + struct.pack(">i", v) + bytes(10)
    if kind == "broadcast":
        return b"\0EIB" + struct.pack("<IHHHHHH", 0x5A5A0001, 0, 0, 24, 44, v & 0xFFFF, 0) + tgm
    if kind == "csys":
        return b"\0-S3" + struct.pack("<IHHHHHH", 0, 1231, 0, 24, 44, v & 0xFFFF, 0) + tgm
    if kind == "ekey":
        b = bytearray(72)
        struct.pack_into("<iii", b, 0, 3, 88, 80131234)
        struct.pack_into("<ii", b, 28, v, 1)
        return bytes(b)
    return struct.pack("<HHHH10h", 3, 0, 0, 0, v - HEATING_OFFSET, *([0] * 9))


def udp_values_on_line(kind, frames):
    """The values v of the datagrams whose writes reached the line."""
    values = tpuart_sim.written_values(frames, UNIT)
    if kind != "heating":
        return values
    tenths = (round(struct.unpack(">f", x.to_bytes(4, "big"))[0] * 10) for x in values)
    return [t + HEATING_OFFSET for t in tenths]


def log_ms(line):
    """The time of day of a log line in ms, None for another line."""
    m = re.match(r"(\d+):(\d+):(\d+):(\d+): ", line)
    return None if m is None else ((int(m[1]) * 60 + int(m[2])) * 60 + int(m[3])) * 1000 + int(m[4])


def reader_enter(kind):
    """The line with which the receiver's reader starts."""
    if kind == "apiudp":
        return "API::thread_socket_read_udp - enter"
    return UDP_TAGS[kind] + "::thread_sock_reader - enter"


def unheard_ms(lines, kind, reader):
    """How long the receiver did not read through the re-initialisation:
    from the first close after its reader number `reader` - 1 (from 1)
    started to the start of reader number `reader`."""
    enter = reader_enter(kind)
    closed = None
    for line in lines:
        if log_ms(line) is None:
            continue
        if UDP_CLOSES[kind] in line and reader == 1 and closed is None:
            closed = log_ms(line)
        elif enter in line:
            reader -= 1
            if reader == 0:
                return None if closed is None else log_ms(line) - closed
    return None


class DatagramWriter:
    """Sends the rising values 1, 2, 3, ... as the device's datagrams to
    its port at a pace, until told to stop."""

    def __init__(self, kind, port, pace_s):
        self.kind, self.port, self.pace_s = kind, port, pace_s
        self.sent = 0
        self.stop = threading.Event()

    def run(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            next_at = time.monotonic()
            while not self.stop.is_set():
                s.sendto(udp_datagram(self.kind, self.sent + 1), ("127.0.0.1", self.port))
                self.sent += 1
                next_at = paced(next_at, self.pace_s)


def eibd_file(device):
    return ("[Global]\nUseEibd=1\nUartMode=0\nTpUartReadTime=0\nTpUartSleeptime=0\n[Serial]\nCommPort=%s\n"
            "[EIBAddr]\nAddr_Sender_0=1\nAddr_Sender_1=1\nAddr_Sender_2=250\n" % device)


class Writer:
    """Writes at a pace on one connection after another, and reads the
    answers on a thread of its own."""

    def __init__(self, kind, port, pace_s):
        self.kind, self.port, self.pace_s = kind, port, pace_s
        self.sent = 0
        self.answered = set()   # values answered and not refused
        self.refused = 0
        self.connections = 0
        self.stop = threading.Event()
        self.stopping = False   # the server stops: no new connection

    # --- one connection
    def open(self):
        if self.kind == "web":
            return web_user.connect(self.port, timeout=10)
        s = qs.connect_tcp(self.port, timeout=5)
        s.settimeout(10)
        return s

    def request(self, v, sync):
        if self.kind == "web":
            out = web_user.ws_write(UNIT, v)
            return out + web_user.ws_write(ECHO, v) if sync else out
        out = "cmd_knx_write:%d/%d/%d=%d\n" % (UNIT + (v,))
        return (out + "cmd_req_update:%d\n" % v if sync else out).encode()

    def read_answers(self, sock, syncs, pending):
        """Takes the answers of one connection: each answered request makes
        the writes before it answered; a refusal takes the oldest pending
        write out."""
        buf = b""
        skip = 0
        try:
            while True:
                if self.kind == "web":
                    m = web_user.read_message(sock)
                    if m is None:
                        return
                    if m.get("cmd") == "cmd_knx_write":
                        if m.get("addr") == "%d/%d/%d" % UNIT:
                            # Nobody else writes the unit and the user asks
                            # for no pushes: its value comes only as a
                            # refusal, the value the unit keeps.
                            self.refuse(pending)
                        elif m.get("addr") == "%d/%d/%d" % ECHO:
                            # The echo, or a refused echo's kept value:
                            # either answers the request.
                            self.confirm(syncs, pending)
                    continue
                part = sock.recv(65536)
                if not part:
                    return
                buf += part
                while b"\0" in buf:
                    t, buf = buf.split(b"\0", 1)
                    t = t.decode()
                    if skip:
                        skip -= 1
                    elif t.startswith(MARKER):
                        skip = UNIT_COUNT - 1
                        self.confirm(syncs, pending)
                    elif t.startswith("cmd_knx_write:%d/%d/%d=" % UNIT):
                        self.refuse(pending)
        except OSError:
            return

    def refuse(self, pending):
        with self.lock:
            self.refused += 1
            self.unconfirmed_refusals += 1

    def confirm(self, syncs, pending):
        """The answer of the oldest request: the writes before it are
        answered. Once the server refuses a write it refuses every later
        one (it stops), so the refusals since the last answer are the last
        writes of this stretch."""
        with self.lock:
            if not syncs:
                return
            upto = syncs.pop(0)
            stretch = []
            while pending and pending[0] <= upto:
                stretch.append(pending.pop(0))
            taken = len(stretch) - min(self.unconfirmed_refusals, len(stretch))
            self.unconfirmed_refusals = 0
            self.answered.update(stretch[:taken])

    def run(self):
        self.lock = threading.Lock()
        self.unconfirmed_refusals = 0
        v = 0
        next_at = time.monotonic()
        while not self.stop.is_set():
            if self.stopping:
                return
            try:
                sock = self.open()
            except (OSError, RuntimeError, AssertionError):
                continue
            self.connections += 1
            self.unconfirmed_refusals = 0
            syncs, pending = [], []
            reader = threading.Thread(target=self.read_answers, args=(sock, syncs, pending), daemon=True)
            reader.start()
            try:
                while not self.stop.is_set() and reader.is_alive():
                    v += 1
                    sync = v % SYNC_EVERY == 0
                    with self.lock:
                        pending.append(v)
                        if sync:
                            syncs.append(v)
                    sock.sendall(self.request(v, sync))
                    self.sent += 1
                    next_at = paced(next_at, self.pace_s)
                if self.stop.is_set() and reader.is_alive():
                    # The last writes get their answer.
                    v += 1
                    with self.lock:
                        syncs.append(v)
                    sock.sendall(self.request(v, True))
                    qs.wait_until(lambda: not syncs or not reader.is_alive(), 10)
                    sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
            reader.join(10)


def run_case(a, case, pace_ms):
    kind, fault = case.split("-")
    udp = kind in UDP_KINDS
    with contextlib.ExitStack() as started:
        sim, device = simulated_chip(started, "qv_doors_")
        port = qs.free_port()
        app_port = qs.free_port(socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
        files = {
            "config_default/quorvan_eibd.ini": eibd_file(device),
            "config_default/quorvan_network.ini": NETWORK,
            "config_default/quorvan_eib_units.ini": UNITS,
        }
        if udp:
            name, text = UDP_FILES[kind]
            files["config_default/" + name] = text % app_port
            if kind == "heating":
                files["config_default/quorvan_eib_units.ini"] = UNITS.replace("Eis_Typ=11\nAddr_Write=1:6:1",
                                                                              "Eis_Typ=9\nAddr_Write=1:6:1")
        elif kind == "web":
            files["config_default/quorvan_webapp.ini"] = WEBAPP % app_port
        else:
            files["config_default/quorvan_api.ini"] = API_FILE % app_port
        base = qs.make_base_dir(files)
        started.callback(qs.remove_base_dir, base)
        if fault == "stop":
            sim.delay = a.stop_frame_ms / 1000.0
        server = qs.start_server(a.binary, base, ["-port", str(port)], port=port)
        started.callback(server.stop)
        return writes_across_fault(case, pace_ms, sim, server, port, app_port, device, a.reinits)


def writes_across_fault(case, pace_ms, sim, server, port, app_port, device, reinits=1):
    """The writer's writes across the case's fault; what he was answered,
    what the chip took and what the server's lines counted."""
    kind, fault = case.split("-")
    udp = kind in UDP_KINDS
    writer = (DatagramWriter if udp else Writer)(kind, app_port, pace_ms / 1000.0)
    thread = threading.Thread(target=writer.run, daemon=True)
    # A UDP receiver reads again once its reader after the re-initialisation
    # has started.
    enter = reader_enter(kind) if udp else ""
    readers = 0
    client = None
    code, stop_s = None, 0.0
    try:
        if not server.wait_for("EIBD_UART::serial line %s up" % device, 30):
            raise RuntimeError("the line did not come up:\n" + server.tail())
        if fault == "reinit":
            if udp and not server.wait_for(enter, 30):
                raise RuntimeError("the receiver did not come up:\n" + server.tail())
            client = qv.connect(port, timeout=10).served()
            readers = server.count(enter)
            client.send(msgids.Req_Reinit)
            # The moment the writer starts: a second before the
            # re-initialisation (which comes 4 to 5 s after the request), a
            # device two seconds before.
            time.sleep(3.0 if udp else 4.0)
            thread.start()
            for n in range(1, reinits + 1):
                if n > 1:
                    client.send(msgids.Req_Reinit)
                if not server.wait_for("EIBD_UART::INIT_EIB_COMMUNICATION", 60, times=n + 1) or (
                        udp and not server.wait_for(enter, 60, times=readers + n)):
                    raise RuntimeError("no re-initialisation:\n" + server.tail())
            time.sleep(2.0)  # the writer goes on after it
            writer.stop.set()
            thread.join(30)
            wait_quiet(sim, 5.0, 120)
            server.signal(signal.SIGTERM)
            code = server.wait_exit(120)
        else:
            thread.start()
            time.sleep(2.0)  # the moment of the stop
            writer.stopping = True
            stopped = time.monotonic()
            server.signal(signal.SIGTERM)
            code = server.wait_exit(120)
            stop_s = time.monotonic() - stopped
            writer.stop.set()
            thread.join(30)
    finally:
        writer.stop.set()
        if client:
            client.close()
        server.stop()
        sim.close()
    if udp:
        # Nobody answers a datagram: each one sent counts as answered.
        on_line = set(udp_values_on_line(kind, sim.frames)) & set(range(1, writer.sent + 1))
        counted = sum(int(n) for n in re.findall(r"not listened to for \d+ ms: (\d+) datagrams", server.log()))
        for n, more in re.findall(r"(\d+) datagrams dropped: the receive buffer was full(?: \((\d+) more)?",
                                  server.log()):
            counted += int(n) + int(more or 0)
        return {"case": case, "pace": pace_ms, "sent": writer.sent, "answered": writer.sent, "refused": 0,
                "on_line": len(on_line), "counted": counted, "lost": max(0, writer.sent - len(on_line) - counted),
                "code": code, "stop_s": stop_s, "window": unheard_ms(server.output(), kind, readers + 1)}
    on_line = set(tpuart_sim.written_values(sim.frames, UNIT))
    counted = sum(int(n) for n in re.findall(r"EIBD::close - (\d+) telegrams queued for the bus could not be sent",
                                             server.log()))
    lost = max(0, len(writer.answered - on_line) - counted)
    return {"case": case, "pace": pace_ms, "sent": writer.sent, "answered": len(writer.answered) + writer.refused,
            "refused": writer.refused, "on_line": len(on_line), "counted": counted, "lost": lost, "code": code,
            "stop_s": stop_s, "connections": writer.connections}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--pace-ms", type=float, action="append")
    p.add_argument("--stop-frame-ms", type=int, default=40)
    p.add_argument("--reinits", type=int, default=1, help="re-initialisations in a row (reinit cases)")
    p.add_argument("--case", action="append", choices=CASES)
    p.add_argument("--smoke", action="store_true", help="the web user's stop at 20 ms only")
    a = p.parse_args()
    a.binary = os.path.abspath(a.binary)
    if a.smoke:
        a.case, a.pace_ms = a.case or ["web-stop"], a.pace_ms or [20.0]
    cases = a.case or list(CASES)
    paces = a.pace_ms or [0.5, 20.0]
    log("%-16s %6s %7s %8s %7s %7s %7s %7s %5s %7s %9s" % ("case", "pace", "sent", "answered", "refused", "on line",
                                                            "counted", "no word", "exit", "stop s", "window ms"))
    ok = True
    crashed = []
    socket.setdefaulttimeout(30)
    for case in cases:
        for pace in paces:
            with each_case("%s at %g ms" % (case, pace), crashed):
                r = run_case(a, case, pace)
                window = r.get("window")
                log("%-16s %6.1f %7d %8d %7d %7d %7d %7d %5s %7.1f %9s" % (
                    r["case"], r["pace"], r["sent"], r["answered"], r["refused"], r["on_line"], r["counted"],
                    r["lost"], r["code"], r["stop_s"], "-" if window is None else window))
                ok = ok and r["lost"] == 0
    return 0 if ok and not crashed else 1


if __name__ == "__main__":
    sys.exit(main())
