"""Client-protocol fan-out benchmark against the real quorvan4.

One panel writes values (NetVar, message 1) as fast as the server takes
them; the server forwards each to every other connected panel. Reported:
writes per second accepted from the writer, and the p50/p99 latency from
the write to its arrival at the receiving panels, for 1 and 10 receivers.

  python3 bench/client/client_fanout.py --binary build/quorvan4 [--count 5000] [--rate 2000,5000] [--smoke]

Without --rate the writer floods: it sends faster than the main loop takes
client messages (10 per pass), so the figures are mostly time spent in the
server's input queue. With --rate the writes are paced to each rate in turn,
which shows the latency the server adds below its capacity.

Run it with a Release build; the figures are rates, never pass/fail.
"""
import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import msgids  # noqa: E402
import quorvan_server as qs  # noqa: E402
import qvclient as qv  # noqa: E402


def start_server(binary, base, port):
    os.makedirs(os.path.join(base, "config_default"), exist_ok=True)
    with open(os.path.join(base, "config_default", "quorvan_eib_units.ini"), "w") as f:
        f.write("[Value]\nEis_Typ=10\nAddr_Write=1:1:1\n")
    with open(os.path.join(base, "config_default", "quorvan_network.ini"), "w") as f:
        f.write("[Network]\nPW_Server=bench\n")
    proc = subprocess.Popen([binary, "-port", str(port)], cwd=base, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            c = qv.QvClient(port)
            if c.check_password("bench") == 109:
                return proc, c
        except OSError:
            time.sleep(0.2)
    proc.kill()
    raise RuntimeError("server did not start")


def run(binary, receivers, count, rate=0):
    base = tempfile.mkdtemp(prefix="qv_bench_")
    port = qs.free_port()
    proc, writer = start_server(binary, base, port)
    try:
        rx = []
        for _ in range(receivers):
            c = qv.QvClient(port)
            assert c.check_password("bench") == 109
            rx.append(c)
        sent_at = [0.0] * count
        lat = []
        lock = threading.Lock()

        def receive(c):
            got = 0
            while got < count:
                try:
                    t, p = c.recv(20)
                except socket.timeout:
                    return
                if t != msgids.NetVar or len(p) != 24:
                    continue
                seq = struct.unpack_from("<I", p, 10)[0]
                if seq < count:
                    with lock:
                        lat.append(time.perf_counter() - sent_at[seq])
                    got += 1

        threads = [threading.Thread(target=receive, args=(c,)) for c in rx]
        for t in threads:
            t.start()
        t0 = time.perf_counter()
        for seq in range(count):
            rec = bytes([1, 1, 250, 10, 1, 1, 1, 10, 2, 5]) + struct.pack("<I", seq) + b"\0" * 10
            if rate:
                while time.perf_counter() - t0 < seq / rate:
                    time.sleep(0.0002)
            sent_at[seq] = time.perf_counter()
            writer.send(msgids.NetVar, rec)
        for t in threads:
            t.join()
        elapsed = time.perf_counter() - t0
        lat.sort()
        n = len(lat)
        p50 = lat[n // 2] * 1e3 if n else float("nan")
        p99 = lat[min(n - 1, int(n * 0.99))] * 1e3 if n else float("nan")
        print("rate=%-6s receivers=%2d writes=%d delivered=%d/%d  %.0f writes/s  p50 %.2f ms  p99 %.2f ms"
              % (rate or "flood", receivers, count, n, count * receivers, count / elapsed, p50, p99))
        return n
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(base, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--count", type=int, default=5000)
    ap.add_argument("--rate", default="", help="comma-separated writes/s; empty: flood")
    ap.add_argument("--smoke", action="store_true",
                    help="200 writes, flooded (seconds): shows that the driver still runs; fails when none arrives")
    a = ap.parse_args()
    a.binary = os.path.abspath(a.binary)  # the server runs in its base directory
    if a.smoke:
        a.count, a.rate = 200, ""
    rates = [int(r) for r in a.rate.split(",") if r] or [0]
    for rate in rates:
        for receivers in (1, 10):
            if run(a.binary, receivers, a.count, rate) == 0 and a.smoke:
                sys.exit("client_fanout: no write reached a panel")


if __name__ == "__main__":
    main()
