#!/usr/bin/python3
"""What the unit values cost the disk: the bytes the server writes per hour
with the load configuration (5,000 units, 1,000 logic blocks, the logger on
1,000 bus units; gen_config.py) while the bus sends 50 telegrams a second,
and at idle.

The server runs on the simulated TP-UART line of load_driver.py, in a base
directory on a disk (not a tmpfs: the kernel counts only what is bound for
one). Two phases: idle (nothing sent), then load (group writes to the bus
units, each with a value it did not hold). For each phase:
  - the saves of the values file "quorvan_debit_values.ini": how many and
    their bytes (the file's size at each save; every save writes the whole
    file through a temporary file), seen by watching the file;
  - the bytes the whole process wrote to the disk (write_bytes of
    /proc/<pid>/io: the values file, the logger's database, the program log);
each also per hour.

  /usr/bin/python3 bench/load/values_writes.py --binary build-rel/quorvan4 \\
      [--minutes 61] [--idle-minutes 5] [--rate 50] [--dir /var/tmp] [--json FILE] [--smoke]

The hourly save comes 3600 one-second steps after the start: a load phase
of 61 minutes after 5 idle ones contains it. --smoke: 5 s idle, 20 s load.
"""
import argparse
import json
import os
import struct
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, HERE)
import gen_config as gc  # noqa: E402
import load_driver as ld  # noqa: E402
import quorvan_server as qs  # noqa: E402
import tpuart_sim  # noqa: E402

VALUES = os.path.join("config_default", "quorvan_debit_values.ini")


def log(msg):
    print(msg, flush=True)


def write_bytes(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


class FileSaves:
    """Watches a file that is saved through a temporary file and a rename:
    each new inode is one save, of the file's size then."""

    def __init__(self, path):
        self.path = path
        self.saves = []  # (monotonic time, bytes)
        self._stop = threading.Event()
        self._last = self._state()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _state(self):
        try:
            st = os.stat(self.path)
            return (st.st_ino, st.st_mtime_ns, st.st_size)
        except FileNotFoundError:
            return None

    def _run(self):
        while not self._stop.wait(0.1):
            now = self._state()
            if now is not None and now[:2] != (self._last or (None, None))[:2]:
                self.saves.append((time.monotonic(), now[2]))
            self._last = now

    def between(self, start, end):
        got = [b for t, b in self.saves if start <= t < end]
        return len(got), sum(got)

    def close(self):
        self._stop.set()
        self._thread.join(2)


def bus_frame(n, bus_units):
    """The n-th group write of the load: a bus unit and a value it did not
    hold before (the value follows n)."""
    u = (n * 7919) % bus_units
    dst = gc.bus_address(u)
    eis = gc.eis_of(u)
    if eis == 1:
        return tpuart_sim.group_frame((1, 1, 20), dst, ld.CMD_WRITE, (n // bus_units) & 1)
    if eis == 5:
        return tpuart_sim.group_frame((1, 1, 20), dst, ld.CMD_WRITE, data=bytes([0x0C, n & 0xFF]))
    return tpuart_sim.group_frame((1, 1, 20), dst, ld.CMD_WRITE, data=struct.pack(">f", float(n)))


def phase(name, seconds, server, saves, send=None):
    pid = server.proc.pid
    start, bytes0 = time.monotonic(), write_bytes(pid)
    end = start + seconds
    sent = send(end) if send else 0
    while time.monotonic() < end:
        time.sleep(min(1.0, end - time.monotonic()))
    took = time.monotonic() - start
    written = write_bytes(pid) - bytes0
    count, file_bytes = saves.between(start, start + took)
    per_hour = 3600.0 / took
    out = {"phase": name, "seconds": round(took, 1), "telegrams": sent, "values_saves": count,
           "values_bytes": file_bytes, "values_saves_per_hour": round(count * per_hour, 1),
           "values_bytes_per_hour": round(file_bytes * per_hour), "process_bytes": written,
           "process_bytes_per_hour": round(written * per_hour)}
    log("  %-5s %7.1f s, %6d telegrams: values file saved %d times, %d bytes (%.0f/h, %.2f MB/h); "
        "the process wrote %d bytes (%.2f MB/h)" % (
            name, took, sent, count, file_bytes, out["values_saves_per_hour"], file_bytes * per_hour / 1e6, written,
            written * per_hour / 1e6))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", required=True, help="the quorvan4 program to measure")
    p.add_argument("--minutes", type=float, default=61.0, help="load phase (default 61)")
    p.add_argument("--idle-minutes", type=float, default=5.0, help="idle phase (default 5)")
    p.add_argument("--rate", type=float, default=50.0, help="telegrams a second from the bus (default 50)")
    p.add_argument("--units", type=int, default=5000)
    p.add_argument("--dir", default="/var/tmp", help="where the base directory goes (a disk, not a tmpfs)")
    p.add_argument("--json", help="write the figures to this file")
    p.add_argument("--smoke", action="store_true", help="5 s idle, 20 s load: shows that the driver still runs")
    a = p.parse_args()
    if a.smoke:
        a.minutes, a.idle_minutes = 20 / 60.0, 5 / 60.0

    base = tempfile.mkdtemp(prefix="qv_values_writes_", dir=a.dir)
    bus = ld.TpUartBus(base)
    port = qs.free_port()
    blocks = 1000 if a.units >= 2000 else a.units // 5
    gc.write_files(base, units=a.units, blocks=blocks, channels=blocks, server_port=port, knx=bus.knx_setting())
    bus_units = a.units - blocks
    server = qs.QuorvanServer(os.path.abspath(a.binary), base, ["-port", str(port)]).start()
    saves = None
    try:
        server.wait_ready(port=port, timeout=120)
        if not bus.ready(server) or not server.wait_for("LOGD::Logger activated", 60):
            log("the line or the logger did not start:\n" + server.tail())
            return 1
        saves = FileSaves(os.path.join(base, VALUES))
        log("values_writes: %s, %d units (%d on the bus), %d blocks, %.0f telegrams/s, base %s" % (
            a.binary, a.units, bus_units, blocks, a.rate, base))
        results = [phase("idle", a.idle_minutes * 60, server, saves)]

        def send(end):
            n, due = 0, time.monotonic()
            while due < end:
                bus.sim.inject(bus_frame(n, bus_units), 5.0)
                n += 1
                due += 1.0 / a.rate
                time.sleep(max(0.0, due - time.monotonic()))
            return n
        results.append(phase("load", a.minutes * 60, server, saves, send))
        size = os.path.getsize(os.path.join(base, VALUES)) if os.path.exists(os.path.join(base, VALUES)) else 0
        log("  values file: %d bytes" % size)
        if a.json:
            with open(a.json, "w") as f:
                json.dump({"binary": a.binary, "units": a.units, "rate": a.rate, "values_file_bytes": size,
                           "phases": results}, f, indent=1)
        return 0
    finally:
        if saves:
            saves.close()
        server.stop()
        bus.close()
        qs.remove_base_dir(base)


if __name__ == "__main__":
    sys.exit(main())
