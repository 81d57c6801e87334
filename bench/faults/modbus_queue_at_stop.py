#!/usr/bin/python3
"""Writes queued for a Modbus slave when the server stops or re-initialises.

The real quorvan4 as Modbus master of Debian's pymodbus
(tests/bus/modbus/modbus_peer.py), which takes --slave-ms (default 100) over
each request; the master polls one of its registers every second. A panel
writes --writes setpoints (default 50) as fast as it can, one register
each, and then:

  stop     --after seconds (default 1) after the first write, SIGTERM;
  reinit   the panel asks for a re-initialisation (message 500, which runs
           about 5 s later) and writes its setpoints --lead seconds
           (default 4) after that, so that the close meets them; once the
           slave has taken nothing for 3 s, SIGTERM;
  away     the slave is not there: the panel writes --away-writes
           setpoints (default 15), which find nobody and wait for the
           slave, and once the server has tried it, SIGTERM.

Reported per case: the writes the slave took, the writes the stop counted
as not sent, the writes said lost while the server ran (its "did not reach"
lines and their counts), the writes that went without a word, the lines the
loss cost, the exit status and how long the stop took.

Run by hand: bench/faults/modbus_queue_at_stop.py --binary BUILD/quorvan4
[--writes 50] [--away-writes 15] [--after 1] [--lead 4] [--slave-ms 100]
[--case stop ...]
[--smoke]. Exit code 0 when no write went without a word and every exit
status says what the stop kept.
"""
import argparse
import contextlib
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "..", "tests", "support")
PEER = os.path.join(HERE, "..", "..", "tests", "bus", "modbus", "modbus_peer.py")
sys.path.insert(0, SUPPORT)
import msgids  # noqa: E402
import quorvan_server as qs  # noqa: E402
import qvclient as qv  # noqa: E402
from fault_case import each_case  # noqa: E402

CASES = ("stop", "reinit", "away")
# No password: a panel is served without logging in.
NETWORK = "[Network]\nPW_Server=\nCryptoMode=0\n"


def log(msg):
    print(msg, flush=True)


def files(writes, slave_port):
    """A register of the slave polled every second, as a device's state is,
    and the setpoints written one register each."""
    units = "[PV]\nEis_Typ=10\nAddr_Write=8:1:0\n"
    units += "".join("[SP%d]\nEis_Typ=10\nAddr_Write=8:0:%d\n" % (i, i) for i in range(writes))
    device = "modbus_addr=1\nregister_anzahl=1\ntcp_addr=127.0.0.1\ntcp_port=%d\n" % slave_port
    master = ("[Global]\nm_use_it=1\nm_timeout_=200\nm_comm_port=\nm_sleeptime=10\n"
              "[unit_0]\nfunction_code=3\nregister_addr=60\nanzahl_knx_variablen=1\ninterval=1000\neib_unit=PV\n"
              + device +
              "[unit_1]\nfunction_code=6\nregister_addr=0\nanzahl_knx_variablen=%d\ninterval=300\neib_unit=SP0\n"
              % writes + device)
    return {
        "config_default/quorvan_network.ini": NETWORK,
        "config_default/quorvan_eib_units.ini": units,
        "config_default/quorvan_modbus.ini": master,
    }


def setpoint(i):
    """The panel's write of setpoint i + 1 to 8/0/i (EIS 10)."""
    data = struct.pack(">H", i + 1) + b"\0" * 12
    return bytes([1, 1, 250, 10, 8, 0, i, 10, 2, 3]) + data


class Slave:
    """modbus_peer.py in a process of its own; the registers it was given."""

    def __init__(self, port, delay_ms):
        self.proc = subprocess.Popen(["/usr/bin/python3", PEER, "tcp", str(port), str(delay_ms)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.last = time.monotonic()
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        if qs.wait_until(lambda: "READY" in self.output(), 20) is None:
            self.stop()
            raise RuntimeError("pymodbus did not start: %s" % self.output())

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.strip())
                self.last = time.monotonic()

    def output(self):
        with self._lock:
            return list(self.lines)

    def taken(self):
        return {int(line.split()[2]) for line in self.output() if line.startswith("SET hr ")}

    def wait_quiet(self, quiet_s, limit_s):
        end = time.monotonic() + limit_s
        while time.monotonic() < end:
            with self._lock:
                if time.monotonic() - self.last >= quiet_s:
                    return
            time.sleep(0.1)  # the pace of looking, not a wait for an event

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def run_case(a, case):
    with contextlib.ExitStack() as started:
        slave_port = qs.free_port()
        base = qs.make_base_dir(files(a.writes, slave_port))
        started.callback(qs.remove_base_dir, base)
        port = qs.free_port()
        slave = Slave(slave_port, a.slave_ms) if case != "away" else None
        if slave:
            started.callback(slave.stop)
        server = qs.start_server(a.binary, base, ["-port", str(port)], port=port)
        started.callback(server.stop)
        return writes_and_stop(a, case, slave, server, port)


def writes_and_stop(a, case, slave, server, port):
    """The panel's writes, the case's fault and the stop; what the slave
    and the server's lines say of them."""
    writes = a.away_writes if case == "away" else a.writes
    client = None
    try:
        client = qv.connect(port, timeout=10).served()
        if case == "reinit":
            client.send(msgids.Req_Reinit)
            time.sleep(a.lead)  # the moment the close is about to come
        start = time.monotonic()
        for i in range(writes):
            client.send(msgids.NetVar, setpoint(i))
        if case == "stop":
            time.sleep(max(0.0, start + a.after - time.monotonic()))  # the moment of the fault
        elif case == "reinit":
            server.wait_for("MODBUS_MASTER::open", 60, times=2)
            slave.wait_quiet(3.0, 60 + a.writes * a.slave_ms / 1000.0)
        else:
            # The first write tried: the slave is not there.
            qs.wait_until(lambda: server.count("try connect to: 127.0.0.1 ... not connected") > 0, 30)
        stopped = time.monotonic()
        server.signal(signal.SIGTERM)
        code = server.wait_exit(120)
        stop_s = time.monotonic() - stopped
    finally:
        if client:
            client.close()
        server.stop()
        if slave:
            slave.stop()

    text = server.log()
    taken = len(slave.taken()) if slave else 0
    m = re.search(r"MODBUS_MASTER::close - (\d+) telegrams queued for the Modbus slaves could not be sent", text)
    unsent = int(m.group(1)) if m else 0
    said = text.count("the value written to")
    said += sum(int(n) for n in re.findall(r"(\d+) more values written did not reach", text))
    loss_lines = len(re.findall(r"did not reach|mod_write_data_tcp", text))
    silent = max(0, writes - taken - unsent - said)
    return {"case": case, "writes": writes, "taken": taken, "unsent": unsent, "said": said, "lost": silent, "lines": loss_lines,
            "code": code, "stop_s": stop_s}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--writes", type=int, default=50)
    p.add_argument("--away-writes", type=int, default=15)
    p.add_argument("--after", type=float, default=1.0)
    p.add_argument("--lead", type=float, default=4.0)
    p.add_argument("--slave-ms", type=int, default=100)
    p.add_argument("--case", action="append", choices=CASES)
    p.add_argument("--smoke", action="store_true", help="20 writes, the stop case only, 0.3 s after the first")
    a = p.parse_args()
    a.binary = os.path.abspath(a.binary)
    if a.smoke:
        a.writes, a.after, a.case = 20, 0.3, a.case or ["stop"]
    cases = a.case or list(CASES)
    log("%d setpoints, the slave taking %d ms over each request, the stop %.1f s after the first write"
        % (a.writes, a.slave_ms, a.after))
    log("%-7s %6s %6s %8s %9s %8s %11s %5s %7s" % ("case", "writes", "taken", "counted", "said lost", "no word",
                                                    "loss lines", "exit", "stop s"))
    ok = True
    crashed = []
    for case in cases:
        with each_case(case, crashed):
            r = run_case(a, case)
            log("%-7s %6d %6d %8d %9d %8d %11d %5s %7.1f" % (r["case"], r["writes"], r["taken"], r["unsent"],
                                                           r["said"], r["lost"], r["lines"], r["code"], r["stop_s"]))
            # A stop that could not send everything says so with its status.
            expected_code = 1 if r["unsent"] > 0 else 0
            ok = ok and r["lost"] == 0 and r["code"] == expected_code
    return 0 if ok and not crashed else 1


if __name__ == "__main__":
    sys.exit(main())
