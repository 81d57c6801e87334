#!/usr/bin/python3
"""A KNXnet/IP tunnel whose server is restarted under it.

The real quorvan4 on a tunnel to Debian's knxd (tests/support/knxd_peer.py),
in a private network namespace of its own (root). The bus writes the
4-byte values 0, 1, 2, ... to 1/2/3 through knxd's local socket, one every
--pace-ms (default 20 ms, as fast as knxtool goes), and a panel counts
those that reach it. After --before seconds (default 5) knxd is restarted:
the new knxd knows no tunnel and says nothing to the server until its
heartbeat finds that out, up to about a minute later. The writes go on
until --after seconds (default 5) after the tunnel is up again. --units
units (default 20) carry the Read flag; no read period is set, so they are
read only by a read pass.

Reported: the bus writes made while the tunnel was deaf (from the restart
to the tunnel up again) and how many reached the panel; what the server
said when it found the tunnel lost ("link lost" and the line with how long
the bus was not listened to) and when; and how many of the units with the
Read flag were read on the bus after the tunnel was up again.

Run by hand: bench/faults/knx_tunnel_peer_restart.py --binary BUILD/quorvan4
[--pace-ms 20] [--before 5] [--after 5] [--units 20] [--runs 1] [--smoke].
Exit code 0 when the loss was said with its window and every unit with the
Read flag was read again (77 with --smoke where knxd or a namespace is
missing).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import knxd_peer  # noqa: E402
import netns  # noqa: E402
import quorvan_server as qs  # noqa: E402
# The panel that counts the bus writes to 1/2/3, and the log line, of the
# scripts beside this one.
from knx_bus_at_reinit import Panel  # noqa: E402
from knx_queue_at_stop import NETWORK, log  # noqa: E402

NETNS_MARK = "QV_KNX_TUNNEL_BENCH_NETNS"
LOGGING = "[Logging]\nLogKNXNetIP=1\n"
EIBD = ("[Global]\nUseEibd=1\nUartMode=2\nTpUartReadTime=0\nIPAddrLocal=127.0.0.1\n[Serial]\n"
        "KnxNetIp_Use_It_1=1\nKnxNetIp_Remote_Ip_1=127.0.0.1\nKnxNetIp_Port_1=3671\n"
        "[EIBAddr]\nAddr_Sender_0=1\nAddr_Sender_1=1\nAddr_Sender_2=250\n")


def units_file(count):
    """`count` units with the Read flag, on 3/0/0 ..."""
    return "\n".join("[R%d]\nEis_Typ=1\nAddr_Write=3:0:%d\nRead=1\n" % (i, i) for i in range(count))


class Bus:
    """Writes the rising values to 1/2/3 through knxd's local socket, one
    every pace, on a thread of its own; a write knxd did not take (while it
    restarts) is not counted."""

    def __init__(self, sock, pace_ms):
        self.sock = sock
        self.pace = pace_ms / 1000.0
        self.written = []  # (value, monotonic time)
        self._next = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        due = time.monotonic()
        while not self._stop:
            v = self._next
            self._next += 1
            data = ["%x" % b for b in v.to_bytes(4, "big")]
            done = subprocess.run(["knxtool", "groupwrite", "local:" + self.sock, "1/2/3"] + data,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10).returncode == 0
            if done:
                self.written.append((v, time.monotonic()))
            due += self.pace
            time.sleep(max(0.0, due - time.monotonic()))  # the bus's pace

    def stop(self):
        self._stop = True
        self._thread.join(20)


def listen(sock):
    """What knxtool hears on knxd's bus, line by line (a list that grows),
    and its process."""
    proc = subprocess.Popen(["stdbuf", "-oL", "knxtool", "groupsocketlisten", "local:" + sock],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    heard = []
    threading.Thread(target=lambda: heard.extend(proc.stdout), daemon=True).start()
    return proc, heard


def run_once(a):
    tmp = tempfile.mkdtemp(prefix="qv_knxtun_")
    sock = os.path.join(tmp, "knx")
    knxd = knxd_peer.start_knxd(sock)
    base = qs.make_base_dir({
        "config_default/quorvan_eibd.ini": EIBD,
        "config_default/quorvan_network.ini": NETWORK,
        "config_default/quorvan_daemon.ini": LOGGING,
        "config_default/quorvan_eib_units.ini": units_file(a.units),
    })
    port = qs.free_port()
    server = qs.start_server(a.binary, base, ["-port", str(port)], port=port)
    panel = bus = listener = None
    try:
        if not server.wait_for("ConnectionStateResponse, channel_id:", 30):
            raise RuntimeError("the tunnel did not come up:\n" + server.tail())
        panel = Panel(port)
        bus = Bus(sock, a.pace_ms)
        time.sleep(a.before)  # the bus before the restart
        restarted = time.monotonic()
        knxd.terminate()
        knxd.wait(10)
        if os.path.exists(sock):
            os.unlink(sock)
        knxd = knxd_peer.start_knxd(sock)
        listener, heard = listen(sock)
        if not server.wait_for("KnxNetIp(127.0.0.1)::link lost", 150):
            raise RuntimeError("the tunnel was not found lost:\n" + server.tail())
        found = time.monotonic()
        if not server.wait_for("KnxNetIp(127.0.0.1)::link up", 60, times=2):
            raise RuntimeError("the tunnel did not come back:\n" + server.tail())
        back = time.monotonic()
        time.sleep(a.after)  # the bus after the tunnel is back
        bus.stop()
        written = list(bus.written)
        bus = None
        qs.wait_until(lambda: all(v in panel.values for v, t in written if t >= back + 1.0), 10)
        reads = set()
        for line in heard:
            m = re.search(r"Read from \S+ to 3/0/(\d+)", line)
            if m:
                reads.add(int(m.group(1)))
        lines = server.output()
    finally:
        if bus:
            bus.stop()
        if panel:
            panel.close()
        server.stop()
        for p in (listener, knxd):
            if p and p.poll() is None:
                p.terminate()
                p.wait(10)
        qs.remove_base_dir(base)
        shutil.rmtree(tmp, ignore_errors=True)
    deaf = [v for v, t in written if restarted <= t < back]
    said = [line for line in lines if "not listened to for" in line]
    return {
        "deaf": len(deaf), "deaf_reached": sum(1 for v in deaf if v in panel.values),
        "written": len(written), "reached": sum(1 for v, _ in written if v in panel.values),
        "found_s": found - restarted, "back_s": back - restarted,
        "said": said[0].split(": ", 1)[1] if said else "(nothing)", "read": len(reads),
    }


def run(a):
    ok = True
    for _ in range(a.runs):
        r = run_once(a)
        log("bus writes while the tunnel was deaf (%.1f s from the restart to the tunnel up again): %d, "
            "%d of them reached the panel; of all %d, %d" % (r["back_s"], r["deaf"], r["deaf_reached"],
                                                               r["written"], r["reached"]))
        log("  found lost %.1f s after the restart; said: %s" % (r["found_s"], r["said"]))
        log("  units with the Read flag read on the bus after the tunnel was back: %d of %d" % (r["read"], a.units))
        ok = ok and "up to" in r["said"] and r["read"] == a.units
    return 0 if ok else 1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", required=True, help="the quorvan4 program to measure")
    p.add_argument("--pace-ms", type=float, default=20.0)
    p.add_argument("--before", type=float, default=5.0)
    p.add_argument("--after", type=float, default=5.0)
    p.add_argument("--units", type=int, default=20)
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--smoke", action="store_true", help="one run with 3 units (about 80 s: the heartbeat's minute)")
    a = p.parse_args()
    a.binary = os.path.abspath(a.binary)
    if a.smoke:
        a.units, a.runs, a.before, a.after = 3, 1, 2.0, 2.0
    if netns.inside(NETNS_MARK):
        return run(a)
    # knxd joins its multicast group on an interface that exists only in
    # the namespace.
    if not shutil.which("knxd") or not shutil.which("knxtool") or not netns.available():
        print("needs knxd and knxtool (apt-get install knxd knxd-tools), root and unshare")
        return 77 if a.smoke else 1
    code = netns.rerun_inside(NETNS_MARK, knxd_peer.NETNS_SETUP)
    return 1 if code is None else code


if __name__ == "__main__":
    sys.exit(main())
