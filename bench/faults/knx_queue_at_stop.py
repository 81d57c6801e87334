#!/usr/bin/python3
"""Telegrams queued for the KNX bus when the server stops or re-initialises,
and a flood beside a panel.

The real quorvan4 on the simulated TP-UART chip of tests/support/tpuart_sim.py,
which confirms each frame --frame-ms late (40 ms: with the server's own
10 ms pause after a frame, about 20 frames a second, a busy bus). A panel
writes --writes values (default 150) to as many group addresses as fast as
it can, and --after seconds (default 1) after the first write:

  stop     the server gets SIGTERM;
  silent   the chip falls silent, then the server gets SIGTERM;
  reinit   a panel asks for a re-initialisation (message 500, which runs
           5 s later); once the line has been quiet for 5 s, SIGTERM.

Further cases:

  pulled   the adapter is pulled (the line hangs up), then the panel writes
           and the server gets SIGTERM before the line is back, --after
           seconds after the first write;
  closed   a panel asks for a re-initialisation and writes one value every
           15 ms until the line is back (some while the KNX daemon is
           closed); once the line has been quiet for 5 s, SIGTERM;
  routed   a web app user writes --routed-writes values (default 2000) as
           fast as he can; once the web app has taken them all (it answers
           a write to an internal address after them), SIGTERM: they were
           in the routing queue, not yet in the KNX daemon's;
  flood    a web user writes his switch as fast as he can for 10 s while a
           panel writes 20 values to other addresses, one every 250 ms;
           then SIGTERM.

Reported per case: the writes the chip took, the telegrams the server said
it could not send or dropped while the line was down (its stop lines) or
tried in vain (its time-out lines), the writes that went without a word,
its exit status and how long the stop took. The flood case reports the
panel's writes the chip took by the flood's end and by the stop, the web
user's writes, and the server's lines that name him.

Run by hand: bench/faults/knx_queue_at_stop.py --binary BUILD/quorvan4
[--writes 150] [--after 1] [--frame-ms 40] [--case stop --case silent ...]
[--smoke]. Exit code 0 when no write went without a word, every exit
status says what the stop kept, and the flood left the panel all 20.
"""
import argparse
import contextlib
import os
import re
import shutil
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import msgids  # noqa: E402
import quorvan_server as qs  # noqa: E402
import qvclient as qv  # noqa: E402
import tpuart_sim  # noqa: E402
import web_user  # noqa: E402
from fault_case import each_case  # noqa: E402

CASES = ("stop", "silent", "reinit", "pulled", "closed", "routed", "flood")
# No password: a panel is served without logging in.
NETWORK = "[Network]\nPW_Server=\nCryptoMode=0\n"
# The web app, root's password "secret".
WEBAPP = "[Global]\nm_use_it=1\nm_port=%d\nm_str_passwd=secret\n"
# The web user's switch and the internal address whose write he is answered.
SWITCH = (1, 2, 3)
ECHO = (16, 0, 1)


def log(msg):
    print(msg, flush=True)


def eibd_file(device):
    return ("[Global]\nUseEibd=1\nUartMode=0\nTpUartReadTime=0\n[Serial]\nCommPort=%s\n"
            "[EIBAddr]\nAddr_Sender_0=1\nAddr_Sender_1=1\nAddr_Sender_2=250\n" % device)


def address(i):
    """The i-th write's group address: 2/0/0, 2/0/1, ..."""
    return (2 + i // 2048, (i // 256) % 8, i % 256)


def taken_writes(frames):
    """The group addresses of the writes among the frames the chip took."""
    out = set()
    for f in frames:
        if len(f) >= 8 and f[7] & 0xC0 == 0x80 and f[3] >> 3 >= 2:
            out.add((f[3] >> 3, f[3] & 7, f[4]))
    return out


def units_file(count):
    """Units for the first `count` addresses, the web user's switch and the echo."""
    text = "[Switch]\nEis_Typ=1\nAddr_Write=%d:%d:%d\n\n[Echo]\nEis_Typ=1\nAddr_Write=%d:%d:%d\n" % (SWITCH + ECHO)
    for i in range(count):
        text += "\n[U%d]\nEis_Typ=1\nAddr_Write=%d:%d:%d\n" % ((i,) + address(i))
    return text


def said_at_close(text):
    """What the stop lines count: not sent, and dropped while the line was down."""
    n = 0
    for pattern in (r"EIBD::close - (\d+) telegrams queued for the bus could not be sent",
                    r"EIBD::close - (\d+) telegrams for the bus dropped while the bus link was down"):
        n += sum(int(m) for m in re.findall(pattern, text))
    return n


def wait_quiet(sim, quiet_s, limit_s):
    """Until the chip has taken no frame for quiet_s (at most limit_s)."""
    end = time.monotonic() + limit_s
    count, since = len(sim.frames), time.monotonic()
    while time.monotonic() < end:
        if len(sim.frames) != count:
            count, since = len(sim.frames), time.monotonic()
        elif time.monotonic() - since >= quiet_s:
            return
        time.sleep(0.1)  # the pace of looking, not a wait for an event


def simulated_chip(started, prefix):
    """A simulated chip behind a link in a temporary directory of its own,
    closed and removed with `started` (an ExitStack): (sim, device)."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    started.callback(shutil.rmtree, tmp, ignore_errors=True)
    device = os.path.join(tmp, "ttyKNX")
    sim = tpuart_sim.TpUartSim(device)
    started.callback(sim.close)
    return sim, device


def run_case(a, case):
    with contextlib.ExitStack() as started:
        sim, device = simulated_chip(started, "qv_knxstop_")
        ws_port = qs.free_port()
        files = {
            "config_default/quorvan_eibd.ini": eibd_file(device),
            "config_default/quorvan_network.ini": NETWORK,
        }
        if case in ("routed", "flood"):
            files["config_default/quorvan_webapp.ini"] = WEBAPP % ws_port
            files["config_default/quorvan_eib_units.ini"] = units_file(a.routed_writes if case == "routed" else 0)
        base = qs.make_base_dir(files)
        started.callback(qs.remove_base_dir, base)
        port = qs.free_port()
        server = qs.start_server(a.binary, base, ["-port", str(port)], port=port)
        started.callback(server.stop)
        return fault_and_stop(a, case, sim, server, port, ws_port, device)


def fault_and_stop(a, case, sim, server, port, ws_port, device):
    """The case's writes, its fault and the stop; what the chip and the
    server's lines say of them."""
    client = None
    user = None
    writes = a.writes
    flood = {}
    try:
        if qs.wait_until(lambda: sim.resets >= 1, 30) is None:
            raise RuntimeError("the server did not open the line:\n" + server.tail())
        if case == "pulled":
            if server.wait_for("EIBD_UART::serial line %s up" % device, 30) is None:
                raise RuntimeError("the line did not come up:\n" + server.tail())
            sim.hangup()
            server.wait_for("EIBD_UART::serial line %s lost" % device, 30)
        sim.delay = a.frame_ms / 1000.0
        client = qv.connect(port, timeout=10).served()
        start = time.monotonic()
        if case == "closed":
            client.send(msgids.Req_Reinit)
            writes = 0
            while server.count("EIBD_UART::INIT_EIB_COMMUNICATION") < 2 and writes < 1000:
                client.send(msgids.NetVar, qv.netvar(address(writes), 1))
                writes += 1
                time.sleep(0.015)  # the panel's pace
            wait_quiet(sim, 5.0, 120 + writes * 0.2)
        elif case == "routed":
            user = web_user.connect(ws_port)
            writes = a.routed_writes
            user.sendall(b"".join(web_user.ws_write(address(i), 1) for i in range(writes)) +
                         web_user.ws_write(ECHO, 1))
            web_user.read_until(user, b'"%d/%d/%d"' % ECHO)  # his writes are all taken
        elif case == "flood":
            user = web_user.connect(ws_port)
            flood = run_flood(client, user)
            flood["during"] = len({w for w in taken_writes(sim.frames) if w[:2] == (2, 0)})
            writes = 20
        else:
            for i in range(a.writes):
                client.send(msgids.NetVar, qv.netvar(address(i), 1))
            if case == "pulled":
                client.send(msgids.Req_Daemon_State)
                client.wait_for(msgids.Daemon_State)  # the server has taken the writes
            time.sleep(max(0.0, start + a.after - time.monotonic()))  # the moment of the fault
        if case == "silent":
            sim.set_mode("silent")
        if case == "reinit":
            client.send(msgids.Req_Reinit)
            server.wait_for("EIBD_UART::INIT_EIB_COMMUNICATION", 60, times=2)
            wait_quiet(sim, 5.0, 120 + a.writes * 0.2)
        stopped = time.monotonic()
        server.signal(signal.SIGTERM)
        code = server.wait_exit(120)
        stop_s = time.monotonic() - stopped
    finally:
        for c in (client, user):
            if c:
                c.close()
        server.stop()
        sim.close()

    text = server.log()
    taken = taken_writes(sim.frames)
    if case == "flood":
        taken = {w for w in taken if w[:2] == (2, 0)}
    unsent = said_at_close(text)
    timeouts = text.count("EIBD_UART::send() -> ERROR TIMEOUT")
    # A telegram the stop tried in vain is on the line and counted: each
    # telegram said by a time-out line is among the frames the chip got.
    said = len(taken) + unsent
    silent_loss = max(0, writes - said)
    result = {"case": case, "writes": writes, "taken": len(taken), "unsent": unsent, "timeouts": timeouts,
              "lost": silent_loss, "code": code, "stop_s": stop_s}
    result.update(flood)
    if case == "flood":
        result["lines"] = len([line for line in text.splitlines()
                               if "dropped" in line and "WEBAPP connection from" in line])
    return result


def run_flood(client, user):
    """The web user writes his switch for 10 s while the panel writes 20
    values, one every 250 ms."""
    start = time.monotonic()
    flood = web_user.Flood(user, SWITCH).start()
    for i in range(20):
        client.send(msgids.NetVar, qv.netvar(address(i), 1))
        time.sleep(0.25)  # the panel's pace
    time.sleep(max(0.0, start + 10 - time.monotonic()))  # the rest of his 10 s
    return {"his": flood.stop()}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--writes", type=int, default=150)
    p.add_argument("--routed-writes", type=int, default=2000)
    p.add_argument("--after", type=float, default=1.0)
    p.add_argument("--frame-ms", type=int, default=40)
    p.add_argument("--case", action="append", choices=CASES)
    p.add_argument("--smoke", action="store_true", help="20 writes, the stop case only, 0.3 s after the first")
    a = p.parse_args()
    a.binary = os.path.abspath(a.binary)
    if a.smoke:
        a.writes, a.after, a.case = 20, 0.3, a.case or ["stop"]
    cases = a.case or list(CASES)
    log("%d writes, a frame taken every %d ms plus the server's pause, the fault %.1f s after the first"
        % (a.writes, a.frame_ms, a.after))
    log("%-7s %6s %6s %8s %9s %10s %5s %7s" % ("case", "writes", "taken", "counted", "time-outs", "no word", "exit",
                                             "stop s"))
    ok = True
    crashed = []
    for case in cases:
        with each_case(case, crashed):
            r = run_case(a, case)
            log("%-7s %6d %6d %8d %9d %10d %5s %7.1f" % (r["case"], r["writes"], r["taken"], r["unsent"],
                                                       r["timeouts"], r["lost"], r["code"], r["stop_s"]))
            if case == "flood":
                log("        flood: the panel's 20 writes taken %d by the flood's end, %d by the stop; his writes "
                    "%d, lines naming him %d" % (r["during"], r["taken"], r["his"], r["lines"]))
                ok = ok and r["during"] == 20
            # A stop that could not send everything says so with its status.
            expected_code = 1 if r["unsent"] > 0 else 0
            ok = ok and r["lost"] == 0 and r["code"] == expected_code
    return 0 if ok and not crashed else 1


if __name__ == "__main__":
    sys.exit(main())
