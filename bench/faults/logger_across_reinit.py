#!/usr/bin/python3
"""Bus writes to a logged unit across re-initialisations and the logger's
own restarts: which of them are missing from the telegram log.

The real quorvan4 on the simulated TP-UART chip of tests/support/tpuart_sim.py.
One log channel records every value of the unit 1/2/3 (a 4-byte integer);
the bus writes 0, 1, 2, ... to it, one frame every --pace-ms (default 20).

  start    the bus writes from the moment the line is up until 3 s after
           the end of the program's start delay ("LOGD::Logger
           activated"), which passes over what comes before it and says
           how much;
  reinit   from the end of the start delay on, a panel asks for a
           re-initialisation (message 500, which runs 5 s later) --times
           times (default 3);
  restart  the same, but "quorvan_logging.ini" gets a new modification
           time and the panel asks for the check of changed files
           (message 4): the logger alone restarts, --times times;

each time the bus writes on until 3 s after the logger has opened again.
Then the bus stops, a panel connected before the first write has seen
every write reach the server (or nothing for 5 s), the server gets SIGTERM
and the table "knx_v2" of "quorvan.db" is read.

Reported per case: the writes on the bus, those that reached the panel,
those of them in the log, those the line "LOGD::start delay - N telegrams
for log channels in the first 10 s not recorded" says, those missing from
the log without a word, and the exit status.

Run by hand: bench/faults/logger_across_reinit.py --binary BUILD/quorvan4
[--pace-ms 20] [--times 3] [--case start --case reinit --case restart]
[--smoke]. Exit code 0 when no write that reached the server is missing
from the log without a word.
"""
import argparse
import contextlib
import os
import re
import signal
import sqlite3
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import msgids  # noqa: E402
import quorvan_server as qs  # noqa: E402
from fault_case import each_case  # noqa: E402
from knx_bus_at_reinit import TARGET, Bus, Panel  # noqa: E402
from knx_queue_at_stop import NETWORK, eibd_file, log, simulated_chip  # noqa: E402

CASES = ("start", "reinit", "restart")
PASSED = re.compile(r"LOGD::start delay - (\d+) telegrams for log channels")
UNITS = "[Counter]\nEis_Typ=11\nAddr_Write=%d:%d:%d\n" % TARGET
LOGGING = ("[Global]\nImport_OK=1\nMaxInternalLog=0\nMaxRecords=1000000\n\n"
           "[LogChannel_0]\nUseIt=1\nm_eib_unit=Counter\nm_aktiv=1\nm_changes_only=0\n")


def logged_values(db):
    con = sqlite3.connect(db, timeout=20)
    try:
        return {int(v) for (v,) in con.execute("select value from knx_v2 where dst_addr_str = ?",
                                               ("%d/%d/%d" % TARGET,))}
    finally:
        con.close()


def run_case(a, case):
    with contextlib.ExitStack() as started:
        sim, device = simulated_chip(started, "qv_logger_")
        base = qs.make_base_dir({
            "config_default/quorvan_eibd.ini": eibd_file(device),
            "config_default/quorvan_network.ini": NETWORK,
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_logging.ini": LOGGING,
        })
        started.callback(qs.remove_base_dir, base)
        port = qs.free_port()
        server = qs.start_server(a.binary, base, ["-port", str(port)], port=port, timeout=120)
        started.callback(server.stop)
        if not server.wait_for("EIBD_UART::serial line %s up" % device, 60):
            raise RuntimeError("the line did not come up:\n" + server.tail())
        panel = Panel(port)
        started.callback(panel.close)
        bus = None
        if case == "start":
            bus = Bus(sim, a.pace_ms).start()
            started.callback(bus.stop)
        if not server.wait_for("LOGD::Logger activated", 60):
            raise RuntimeError("the start delay did not end:\n" + server.tail())
        if bus is None:
            bus = Bus(sim, a.pace_ms).start()
            started.callback(bus.stop)

        def write_on(seconds):
            written = bus.sent + int(seconds * 1000 / a.pace_ms)
            qs.wait_until(lambda: bus.sent >= written, 60)
        for k in range(0 if case == "start" else a.times):
            if case == "reinit":
                panel.client.send(msgids.Req_Reinit)
            else:
                qs.touch_later(os.path.join(base, "config_default", "quorvan_logging.ini"), 10 * (k + 1))
                panel.client.send(msgids.Check_Ini_Changes)
            if not server.wait_for("LOGD::open", 120, times=k + 2):
                raise RuntimeError("the logger did not open again:\n" + server.tail())
            write_on(3.0)
        if case == "start":
            write_on(3.0)
        sent = bus.stop()
        # Until the last write has reached the panel, or nothing has for 5 s.
        qs.wait_until(lambda: sent - 1 in panel.values or time.monotonic() - panel.last > 5, 60)
        server.signal(signal.SIGTERM)
        code = server.wait_exit(60)
        reached = set(panel.values)
        logged = logged_values(os.path.join(base, "config_default", "quorvan.db"))
        said = sum(int(n) for n in PASSED.findall(server.log()))
    return {"case": case, "sent": sent, "reached": len(reached), "logged": len(logged & reached), "said": said,
            "missing": max(0, len(reached - logged) - said), "code": code}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--pace-ms", type=float, default=20.0)
    p.add_argument("--times", type=int, default=3)
    p.add_argument("--case", action="append", choices=CASES)
    p.add_argument("--smoke", action="store_true", help="each case once")
    a = p.parse_args()
    a.binary = os.path.abspath(a.binary)
    if a.smoke:
        a.times = 1
    cases = a.case or list(CASES)
    log("bus writes to %d/%d/%d every %g ms, %d times each" % (TARGET + (a.pace_ms, a.times)))
    log("%-8s %6s %8s %7s %6s %8s %5s" % ("case", "on bus", "reached", "logged", "said", "no word", "exit"))
    ok = True
    crashed = []
    for case in cases:
        with each_case(case, crashed):
            r = run_case(a, case)
            log("%-8s %6d %8d %7d %6d %8d %5s" % (r["case"], r["sent"], r["reached"], r["logged"], r["said"],
                                                 r["missing"], r["code"]))
            ok = ok and r["missing"] == 0
    return 0 if ok and not crashed else 1


if __name__ == "__main__":
    sys.exit(main())
