"""Writes the load configuration of the server into a base directory.

  python3 bench/load/gen_config.py <base dir> [--units 5000] [--blocks 1000] [--channels 1000]

The units are bus units on 1/0/0 upwards (EIS 1, 5 and 9 in turn) plus one
internal output unit per logic block on 16/x/y; every block is an AND gate
of two bus units into its internal unit; the logger records the first
`channels` bus units. The text API and the web app listen on the ports
given; the KNX line is a TP-UART on `comm_port` or a KNXnet/IP tunnel.
load_driver.py imports this module; it can also be run on its own to look
at the files.
"""
import argparse
import os

# Probe units for the latency measurement: outside the flooded range.
PROBE_BUS = (15, 7, 200)      # written from the bus, read at the panels
PROBE_PANEL = (15, 7, 201)    # written by a panel, read on the bus
PASSWORD = "bench"


def bus_address(i):
    """The i-th bus unit's group address, 1/0/0 upwards (11-bit middle/sub)."""
    return (1 + i // 2048, (i // 256) % 8, i % 256)


def internal_address(k):
    return (16 + k // 2048, (k // 256) % 8, k % 256)


def addr_text(a):
    return "%d:%d:%d" % a


def eis_of(i):
    return (1, 5, 9)[i % 3]


def unit_name(i):
    return "U%05d" % i


def write_files(base, units=5000, blocks=1000, channels=1000, server_port=0, api_port=0, webapp_port=0,
                knx=None, config_dir="config_default"):
    """knx: None (no bus), ("tpuart", tty path) or ("knxnetip", host, port)."""
    cfg = os.path.join(base, config_dir)
    os.makedirs(cfg, exist_ok=True)
    bus_units = max(0, units - blocks)
    parts = []
    for i in range(bus_units):
        parts.append("[%s]\nEis_Typ=%d\nAddr_Write=%s\nRead=0\n\n" % (unit_name(i), eis_of(i), addr_text(bus_address(i))))
    for k in range(blocks):
        parts.append("[G%05d]\nEis_Typ=1\nAddr_Write=%s\nRead=0\n\n" % (k, addr_text(internal_address(k))))
    parts.append("[ProbeBus]\nEis_Typ=9\nAddr_Write=%s\nRead=0\n\n" % addr_text(PROBE_BUS))
    parts.append("[ProbePanel]\nEis_Typ=9\nAddr_Write=%s\nRead=0\n\n" % addr_text(PROBE_PANEL))
    write(cfg, "quorvan_eib_units.ini", "".join(parts))

    parts = []
    for k in range(blocks):
        a, b = (2 * k) % max(1, bus_units), (2 * k + 1) % max(1, bus_units)
        parts.append("[Control_%d]\nUseIt=1\nTyp=0\nEibUnitIn_0=%s\nEibUnitIn_1=%s\nEibUnitOut_0=G%05d\n"
                     "ValueOutOn=1\nValueOutOff=0\n\n" % (k, unit_name(a), unit_name(b), k))
    write(cfg, "quorvan_logic_gui.ini", "".join(parts))

    parts = ["[Global]\nMaxInternalLog=0\n\n"]
    for c in range(min(channels, bus_units)):
        parts.append("[LogChannel_%d]\nUseIt=1\nm_eib_unit=%s\nm_aktiv=1\nm_changes_only=1\n\n" % (c, unit_name(c)))
    write(cfg, "quorvan_logging.ini", "".join(parts))

    # The real-time statistics (every 10 s) count the main loop's passes.
    write(cfg, "quorvan_daemon.ini", "[Logging]\nLogNetworkIn=0\nLogNetworkOut=0\nLogRealtime=1\n"
          "LogKNXIn=0\nLogKNXOut=0\nLogKNXNetIP=0\n")
    write(cfg, "quorvan_network.ini", "[Network]\nPW_Server=%s\nBroadcastSend=0\nBroadcastReceive=0\n" % PASSWORD)
    write(cfg, "quorvan_api.ini", "[Global]\nm_use_it=%d\nm_port=%d\n" % (1 if api_port else 0, api_port))
    write(cfg, "quorvan_webapp.ini", "[Global]\nm_use_it=%d\nm_port=%d\nm_str_passwd=%s\n"
          % (1 if webapp_port else 0, webapp_port, PASSWORD))
    sender = "[EIBAddr]\nAddr_Sender_0=1\nAddr_Sender_1=1\nAddr_Sender_2=250\n"
    if knx is None:
        eibd = "[Global]\nUseEibd=0\n"
    elif knx[0] == "tpuart":
        eibd = "[Global]\nUseEibd=1\nTpUartReadTime=0\nUartMode=0\n[Serial]\nCommPort=%s\n" % knx[1] + sender
    else:
        eibd = ("[Global]\nUseEibd=1\nTpUartReadTime=0\nUartMode=2\nIPAddrLocal=127.0.0.1\n[Serial]\n"
                "KnxNetIp_Use_It_1=1\nKnxNetIp_Remote_Ip_1=%s\nKnxNetIp_Port_1=%d\n" % (knx[1], knx[2]) + sender)
    write(cfg, "quorvan_eibd.ini", eibd)
    main = "[Global]\nPathConfig=%s/\n" % config_dir
    if server_port:
        main += "\n[Network]\nServerPort=%d\n" % server_port
    write(base, "quorvan.ini", main)


def write(folder, name, text):
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("base")
    ap.add_argument("--units", type=int, default=5000)
    ap.add_argument("--blocks", type=int, default=1000)
    ap.add_argument("--channels", type=int, default=1000)
    a = ap.parse_args()
    write_files(a.base, a.units, a.blocks, a.channels, api_port=18001, webapp_port=17001)


if __name__ == "__main__":
    main()
