"""Resident memory of the server by configuration size, at idle and during a
full re-initialisation.

  /usr/bin/python3 bench/load/memory_scale.py --binary <build>/quorvan4 \
      [--units 500,5000,50000] [--blocks 100,1000,10000] [--pairs 5000x10000,...] [--values] [--json FILE]

For every size (units x blocks: every combination of --units and --blocks,
or the --pairs given) a configuration is written: `units` units in the unit
file, of which min(blocks, units / 2) internal units that the blocks write
and the rest bus units; every block an AND gate of two bus units into one
internal unit (block k into internal unit k modulo their number); no logger
channels, no bus line. With --values the saved values file holds a value
for every unit, as it does once the server has saved them (every hour). The server starts in a temporary base directory;
after it is up and has settled, its resident memory (VmRSS) is the idle
figure. Then the peak counter is reset (/proc/<pid>/clear_refs), one panel
asks for a full re-initialisation (message 500), and when the server says
the status went out, the highest resident memory since the reset (VmHWM) is
the peak during the re-initialisation; the resident memory a few seconds
later is the figure after it.

Nothing here passes or fails.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, HERE)
import gen_config as gc  # noqa: E402
import quorvan_server as qs  # noqa: E402
import qvclient as qv  # noqa: E402

MSG_REQ_REINIT = 500
STARTED = "SCRIPT::open"
REINIT_DONE = "Update status intern"


def write_config(base, units, blocks, port, values=False):
    gc.write_files(base, units=0, blocks=0, channels=0, server_port=port)
    cfg = os.path.join(base, "config_default")
    internal = max(1, min(blocks, units // 2))
    bus = max(1, units - internal)
    parts = []
    for i in range(bus):
        parts.append("[%s]\nEis_Typ=%d\nAddr_Write=%s\nRead=0\n\n"
                     % (gc.unit_name(i), gc.eis_of(i), gc.addr_text(gc.bus_address(i))))
    for k in range(internal):
        parts.append("[G%05d]\nEis_Typ=1\nAddr_Write=%s\nRead=0\n\n" % (k, gc.addr_text(gc.internal_address(k))))
    gc.write(cfg, "quorvan_eib_units.ini", "".join(parts))
    if values:
        saved = ["%s=%f\n" % (gc.unit_name(i), i % 100) for i in range(bus)]
        saved += ["G%05d=%f\n" % (k, k % 2) for k in range(internal)]
        gc.write(cfg, "quorvan_debit_values.ini", "[Value]\n" + "".join(saved) + "\n")
    parts = []
    for k in range(blocks):
        a, b = (2 * k) % bus, (2 * k + 1) % bus
        parts.append("[Control_%d]\nUseIt=1\nTyp=0\nEibUnitIn_0=%s\nEibUnitIn_1=%s\nEibUnitOut_0=G%05d\n"
                     "ValueOutOn=1\nValueOutOff=0\n\n" % (k, gc.unit_name(a), gc.unit_name(b), k % internal))
    gc.write(cfg, "quorvan_logic_gui.ini", "".join(parts))


def status_kb(pid, name):
    return qs.proc_status_field(pid, name)


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def measure(binary, units, blocks, settle, values=False):
    tmp = tempfile.mkdtemp(prefix="qv_mem_")
    server = None
    try:
        base = os.path.join(tmp, "base")
        port = qs.free_port()
        write_config(base, units, blocks, port, values)
        server = qs.QuorvanServer(binary, base, ["-d", "-port", str(port)]).start()
        t0 = time.monotonic()
        if not server.wait_for(STARTED, 300):
            raise RuntimeError("server did not start:\n" + server.tail())
        start_s = time.monotonic() - t0
        time.sleep(settle)
        pid = server.proc.pid
        r = {"units": units, "blocks": blocks, "start_s": round(start_s, 2),
             "idle_kb": status_kb(pid, "VmRSS"), "peak_since_start_kb": status_kb(pid, "VmHWM")}
        panel = qv.connect(port)
        if panel.check_password(gc.PASSWORD) != 109:
            raise RuntimeError("log-in refused")
        reset_peak(pid)
        seen = server.count(REINIT_DONE)
        t0 = time.monotonic()
        panel.send(MSG_REQ_REINIT)
        if not server.wait_for(REINIT_DONE, 300, times=seen + 1):
            raise RuntimeError("no end of the re-initialisation:\n" + server.tail())
        r["reinit_s"] = round(time.monotonic() - t0, 2)
        r["reinit_peak_kb"] = status_kb(pid, "VmHWM")
        time.sleep(settle)
        r["after_kb"] = status_kb(pid, "VmRSS")
        r["peak_ratio"] = round(r["reinit_peak_kb"] / r["idle_kb"], 2)
        panel.close()
        return r
    finally:
        if server:
            server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--units", default="500,5000,50000")
    ap.add_argument("--blocks", default="100,1000,10000")
    ap.add_argument("--pairs", default="", help="units x blocks, e.g. 5000x10000,50000x1000 (instead of the grid)")
    ap.add_argument("--settle", type=float, default=3.0, help="seconds after the start and after the re-init")
    ap.add_argument("--values", action="store_true", help="a saved value for every unit")
    ap.add_argument("--json")
    ap.add_argument("--smoke", action="store_true",
                    help="500 units and 100 blocks, 0.5 s to settle (seconds): shows that the driver still runs")
    args = ap.parse_args()
    if args.smoke:
        args.pairs, args.settle = "500x100", 0.5
    args.binary = os.path.abspath(args.binary)
    if args.pairs:
        sizes = [tuple(int(x) for x in p.split("x")) for p in args.pairs.split(",")]
    else:
        sizes = [(int(u), int(b)) for u in args.units.split(",") for b in args.blocks.split(",")]
    results = []
    print("%7s %7s %10s %12s %10s %6s %9s" % ("units", "blocks", "idle MB", "re-init MB", "after MB", "ratio", "re-init s"),
          flush=True)
    for units, blocks in sizes:
        r = measure(args.binary, units, blocks, args.settle, args.values)
        results.append(r)
        print("%7d %7d %10.1f %12.1f %10.1f %6.2f %9.2f" % (units, blocks, r["idle_kb"] / 1024.0,
                                                             r["reinit_peak_kb"] / 1024.0, r["after_kb"] / 1024.0,
                                                             r["peak_ratio"], r["reinit_s"]), flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
