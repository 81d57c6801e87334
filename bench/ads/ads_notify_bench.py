"""ADS notifications to the panels: how many per second the real quorvan4
carries from a PLC to its panels without losing one.

  /usr/bin/python3 bench/ads/ads_notify_bench.py --binary <build>/quorvan4 [--panels 1,10]
      [--rates 1000,2000,5000,10000,20000] [--seconds 3] [--json FILE] [--smoke]

The PLC simulator (tests/support/ads_plc_sim.py) listens on the AMS/TCP
port 48898, so the driver runs itself again in a private network namespace
(root and unshare needed). The server subscribes to one variable; the
simulator then sends DeviceNotifications with one sample each at every
rate for a few seconds, and every panel (client protocol, each a process of
its own, as in the load driver) counts the telegrams that reach it. "lost"
is sent minus the fewest any panel got; the server's drop lines say where.

Run it with a Release build; the figures are rates, never pass/fail.
"""
import argparse
import json
import os
import shutil
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "load"))
import ads_plc_sim  # noqa: E402
import gen_config as gc  # noqa: E402
import load_driver as ld  # noqa: E402
import netns  # noqa: E402
import quorvan_server as qs  # noqa: E402
import qvclient as qv  # noqa: E402

NETNS_MARK = "QV_ADS_BENCH_NETNS"
GROUP = 0x4020
# Main group 3: the load driver's panels count it as bus traffic.
UNITS = "[Value]\nEis_Typ=9\nAddr_Write=3:1:10\n"
ADS_INI = ("[Global]\nm_use_it=1\nm_str_ip_sps=127.0.0.1\nm_str_ams_sps=127.0.0.1.1.1\n"
           "m_str_ams_lokal=127.0.0.2.1.1\nm_port_sps=851\n"
           "[ads_var_0]\nname=Value\ngroup=%d\noffset=0\nbytesize=4\ncount_knx_var=1\nread=0\n"
           "element_typ=7\nelement_size=4\neib_unit=Value\n" % GROUP)


class NotifyingPlc:
    """The load driver's bus: send_flood(first, n, timeout) sends n
    notifications and returns how many went (all of them, or none when the
    server's connection is gone)."""

    frames = None

    def __init__(self, sim, handle, count=4096):
        self.sim = sim
        self.packets = [ads_plc_sim.packet(ads_plc_sim.NOTIFY, 0,
                                           ads_plc_sim.notification([(handle, struct.pack("<i", i))]))
                        for i in range(count)]

    def send_flood(self, first, n, timeout):
        k = len(self.packets)
        return n if self.sim.send_raw(b"".join(self.packets[(first + i) % k] for i in range(n))) else 0


def run(binary, panels, rates, seconds):
    base = tempfile.mkdtemp(prefix="qv_ads_bench_")
    cfg = os.path.join(base, "config_default")
    os.makedirs(cfg)
    for name, text in (("quorvan_eib_units.ini", UNITS), ("quorvan_ads.ini", ADS_INI),
                       ("quorvan_network.ini", "[Network]\nPW_Server=%s\n" % gc.PASSWORD)):
        with open(os.path.join(cfg, name), "w") as f:
            f.write(text)
    sim = ads_plc_sim.AdsPlcSim("127.0.0.1", 48898)
    port = qs.free_port()
    server = ld.Server(binary, base, port)
    clients = None
    try:
        if server.wait_for(ld.STARTED, 60) is None:
            raise RuntimeError("the server did not start")
        end = time.monotonic() + 30
        while sim.handle_of(GROUP, 0) is None and time.monotonic() < end:
            time.sleep(0.05)
        handle = sim.handle_of(GROUP, 0)
        if handle is None:
            raise RuntimeError("the server did not subscribe")
        clients = ld.Panels(port, panels)
        plc = NotifyingPlc(sim, handle)
        ld.log("%d panel(s):" % panels)
        return [ld.rate_step(server, plc, clients, None, rate, seconds) for rate in rates]
    finally:
        if clients:
            clients.close()
        server.stop()
        sim.close()
        shutil.rmtree(base, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--panels", default="1,10")
    parser.add_argument("--rates", default="1000,2000,5000,10000,20000")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--json")
    parser.add_argument("--smoke", action="store_true",
                        help="1 panel, 1000/s for 1 s (seconds): shows that the driver still runs; exit code 77 "
                             "where no network namespace can be made")
    args = parser.parse_args()
    if args.smoke:
        args.panels, args.rates, args.seconds = "1", "1000", 1.0
    if not netns.inside(NETNS_MARK):
        code = netns.rerun_inside(NETNS_MARK, argv=[sys.executable, os.path.abspath(__file__)] + sys.argv[1:]) \
            if netns.available() else None
        if code is None:
            print("needs root and unshare: the PLC's port 48898 is taken in a private network namespace")
            sys.exit(77 if args.smoke else 1)
        sys.exit(code)
    results = {}
    for n in (int(p) for p in args.panels.split(",")):
        steps = run(os.path.abspath(args.binary), n, [int(r) for r in args.rates.split(",")], args.seconds)
        clean = [s["achieved_per_s"] for s in steps if s["lost_per_panel_max"] == 0 and not s["drop_lines"]]
        ld.log("  without loss up to %.0f notifications/s" % max(clean) if clean else "  lost at every rate")
        results[str(n)] = steps
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
