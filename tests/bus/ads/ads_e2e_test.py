"""End-to-end: the real quorvan4 with a Beckhoff PLC simulator
(tests/support/ads_plc_sim.py) on the AMS/TCP port 48898.

The server connects, reads every variable and subscribes to those that
flow to the bus; a value the PLC changes reaches a panel as a telegram, a
panel's write reaches the PLC at its offset and in its byte order, a
variable without an element size is refused at start, and a dropped
connection is made again with its subscriptions.

The fixed port needs a network namespace of its own: the script runs
itself again inside one (root and unshare needed) and is skipped
otherwise.
"""
import struct
import sys
import unittest

import ads_plc_sim
import netns
import quorvan_server as qs
import qvclient as qv
import msgids
from origin_ids import FROM_ADS

ARGS, REST = qs.parse_args()
STARTED = "SCRIPT::open"
NETNS_MARK = "QV_ADS_E2E_NETNS"
GROUP = 0x4020

UNITS = ("[Temp]\nEis_Typ=9\nAddr_Write=3:1:10\n\n[Setpoint]\nEis_Typ=9\nAddr_Write=3:1:20\n\n"
         "[Level]\nEis_Typ=6\nAddr_Write=3:1:30\n")


def ads_var(n, name, offset, bytesize, count, read, typ, size):
    return ("[ads_var_%d]\nname=%s\ngroup=%d\noffset=%d\nbytesize=%d\ncount_knx_var=%d\nread=%d\n"
            "element_typ=%d\nelement_size=%d\neib_unit=%s\n" % (n, name, GROUP, offset, bytesize, count, read, typ,
                                                                 size, name))


ADS_INI = ("[Global]\nm_use_it=1\nm_str_ip_sps=127.0.0.1\nm_str_ams_sps=127.0.0.1.1.1\n"
           "m_str_ams_lokal=127.0.0.2.1.1\nm_port_sps=851\n" +
           ads_var(0, "Temp", 0, 4, 2, 0, 5, 2) +         # two i16 from the PLC, 3/1/10 and 3/1/11
           ads_var(1, "Setpoint", 100, 4, 1, 1, 8, 4) +   # a float to the PLC
           ads_var(2, "Level", 200, 1, 1, 2, 1, 0) +      # no element size: refused
           ads_var(3, "Level", 300, 1, 1, 2, 1, 1))       # a byte both ways


def knx_float(payload):
    """The EIS 9 value of a telegram record."""
    return struct.unpack(">f", payload[10:14])[0]


@unittest.skipUnless(netns.inside(NETNS_MARK), "needs a private network namespace for port 48898")
class AdsCoupling(unittest.TestCase):
    def setUp(self):
        self.plc = ads_plc_sim.AdsPlcSim("127.0.0.1", 48898)
        self.plc.set(GROUP, 0, struct.pack("<hh", -15, 230))
        self.plc.set(GROUP, 300, b"\x40")
        self.base = qs.make_base_dir({
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_ads.ini": ADS_INI,
            "config_default/quorvan_network.ini": "[Network]\nPW_Server=\nCryptoMode=0\n",
            "config_default/quorvan_daemon.ini": "[Logging]\nLogAds=1\n",
        })
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-d", "-port", str(self.port)]).start()
        self.assertTrue(self.server.wait_for(STARTED, 30), self.log())
        self.client = qv.connect(self.port, timeout=10).served()

    def tearDown(self):
        self.client.close()
        self.server.stop()
        self.plc.close()
        qs.remove_base_dir(self.base)

    def log(self):
        return "\n".join(self.server.output())

    def wait(self, done, timeout=15):
        return qs.wait_until(done, timeout) is not None

    def telegram_to(self, dst, value, timeout=10):
        """The first telegram to dst with the value (EIS 9), or None."""
        got = []
        ok = self.client.wait_match(lambda t, p: t == msgids.NetVar and p[4:7] == bytes(dst)
                                    and knx_float(p) == value and not got.append(p), timeout)
        return got[-1] if ok else None

    def test_values_flow_both_ways_and_a_lost_connection_is_made_again(self):
        self.assertTrue(self.wait(lambda: self.plc.count("add ") == 2), self.log())
        self.assertEqual(self.plc.count("read "), 3)
        self.assertTrue(self.server.wait_for('ADS::start - variable "Level" left out: element_size 0', 5),
                        self.log())

        # From the PLC to the panel.
        self.plc.set(GROUP, 2, struct.pack("<h", -250))
        t = self.telegram_to((3, 1, 11), -250)
        self.assertIsNotNone(t, self.log())
        self.assertEqual((t[7], t[8]), (FROM_ADS, 2))

        # From the panel to the PLC: a float at offset 100, a byte at 300.
        self.client.send(msgids.NetVar, qv.netvar_value((3, 1, 20), 21.5, eis=9))
        self.assertTrue(self.wait(lambda: self.plc.lines("write ")), self.log())
        self.assertEqual(self.plc.lines("write ")[0], "write %d 100 %s" % (GROUP, struct.pack("<f", 21.5).hex()))
        self.client.send(msgids.NetVar, qv.netvar_value((3, 1, 30), 300, eis=9))
        self.assertTrue(self.wait(lambda: len(self.plc.lines("write ")) == 2), self.log())
        self.assertEqual(self.plc.lines("write ")[1], "write %d 300 ff" % GROUP, "saturated, not wrapped")

        # The PLC drops the connection: connected and subscribed anew.
        self.plc.drop()
        self.assertTrue(self.wait(lambda: self.plc.count("add ") == 4), self.log())
        self.assertEqual(self.plc.count("connect"), 2)
        self.plc.set(GROUP, 0, struct.pack("<h", 7))
        self.assertIsNotNone(self.telegram_to((3, 1, 10), 7), self.log())


def main():
    netns.run_in_namespace(NETNS_MARK, lambda: unittest.main(argv=[sys.argv[0]] + REST))


if __name__ == "__main__":
    main()
