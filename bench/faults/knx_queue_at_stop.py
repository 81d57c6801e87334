#!/usr/bin/python3
"""Telegrams queued for the KNX bus when the server stops or re-initialises.

The real quorvan4 on the simulated TP-UART chip of tests/support/tpuart_sim.py,
which confirms each frame --frame-ms late (40 ms: with the server's own
10 ms pause after a frame, about 20 frames a second, a busy bus). A panel
writes --writes values (default 150) to as many group addresses as fast as
it can, and --after seconds (default 1) after the first write:

  stop     the server gets SIGTERM;
  silent   the chip falls silent, then the server gets SIGTERM;
  reinit   a panel asks for a re-initialisation (message 500, which runs
           5 s later); once the line has been quiet for 5 s, SIGTERM.

Reported per case: the writes the chip took, the telegrams the server said
it could not send (its stop line) or tried in vain (its time-out lines),
the writes that went without a word, its exit status and how long the
stop took.

Run by hand: bench/faults/knx_queue_at_stop.py --binary BUILD/quorvan4
[--writes 150] [--after 1] [--frame-ms 40] [--case stop --case silent ...]
[--smoke]. Exit code 0 when no write went without a word and every exit
status says what the stop kept.
"""
import argparse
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

CASES = ("stop", "silent", "reinit")
# No password: a panel is served without logging in.
NETWORK = "[Network]\nPW_Server=\nCryptoMode=0\n"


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


def run_case(a, case):
    tmp = tempfile.mkdtemp(prefix="qv_knxstop_")
    device = os.path.join(tmp, "ttyKNX")
    sim = tpuart_sim.TpUartSim(device)
    base = qs.make_base_dir({
        "config_default/quorvan_eibd.ini": eibd_file(device),
        "config_default/quorvan_network.ini": NETWORK,
    })
    port = qs.free_port()
    server = qs.start_server(a.binary, base, ["-port", str(port)], port=port)
    client = None
    try:
        if qs.wait_until(lambda: sim.resets >= 1, 30) is None:
            raise RuntimeError("the server did not open the line:\n" + server.tail())
        sim.delay = a.frame_ms / 1000.0
        client = qv.connect(port, timeout=10).served()
        start = time.monotonic()
        for i in range(a.writes):
            client.send(msgids.NetVar, qv.netvar(address(i), 1))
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
        if client:
            client.close()
        server.stop()
        sim.close()

    text = server.log()
    taken = taken_writes(sim.frames)
    m = re.search(r"EIBD::close - (\d+) telegrams queued for the bus could not be sent", text)
    unsent = int(m.group(1)) if m else 0
    timeouts = text.count("EIBD_UART::send() -> ERROR TIMEOUT")
    # A telegram the stop tried in vain is on the line and counted: each
    # telegram said by a time-out line is among the frames the chip got.
    said = len(taken) + unsent
    silent_loss = max(0, a.writes - said)
    qs.remove_base_dir(base)
    shutil.rmtree(tmp, ignore_errors=True)
    return {"case": case, "taken": len(taken), "unsent": unsent, "timeouts": timeouts, "lost": silent_loss,
            "code": code, "stop_s": stop_s}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--writes", type=int, default=150)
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
    log("%-7s %6s %8s %9s %10s %5s %7s" % ("case", "taken", "counted", "time-outs", "no word", "exit", "stop s"))
    ok = True
    for case in cases:
        r = run_case(a, case)
        log("%-7s %6d %8d %9d %10d %5s %7.1f" % (r["case"], r["taken"], r["unsent"], r["timeouts"], r["lost"],
                                                r["code"], r["stop_s"]))
        # A stop that could not send everything says so with its status.
        expected_code = 1 if r["unsent"] > 0 else 0
        ok = ok and r["lost"] == 0 and r["code"] == expected_code
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
