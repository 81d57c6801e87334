"""End-to-end: the real quorvan4 listening for a heating controller's
reports (udp_device_sim.py) on a loopback port, and a panel client.

A configured module's report reaches the client as its units' telegrams;
reports of other modules and of another size change nothing.
"""
import os
import socket
import sys
import unittest

import panel_case
import quorvan_server as qs

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import device_panel  # noqa: E402
import udp_device_sim  # noqa: E402
from origin_ids import FROM_HANAZEDER  # noqa: E402

ARGS, REST = qs.parse_args()
PORT = qs.free_port(socket.SOCK_DGRAM)
UNITS = ("[Pump]\nEis_Typ=1\nAddr_Write=7:0:0\n[Burner]\nEis_Typ=1\nAddr_Write=7:0:2\n"
         "[Flow]\nEis_Typ=9\nAddr_Write=7:1:0\n[Outside]\nEis_Typ=9\nAddr_Write=7:1:1\n")
HANAZEDER = ("[Global]\nm_use_it=1\nm_port=%d\nm_allowed_sender=127.0.0.1\n"
             "[unit_0]\nuse_it=1\nmodul_nr=3\neib_unit_dig_io0=Pump\n"
             "eib_unit_dig_io2=Burner\neib_unit_analog_io0=Flow\neib_unit_analog_io1=Outside\n" % PORT)


class HeatingModule(panel_case.PanelServerCase):
    BINARY = ARGS.binary
    FILES = {
        "config_default/quorvan_eib_units.ini": UNITS,
        "config_default/quorvan_hanazeder.ini": HANAZEDER,
    }

    def collect(self, count, timeout=10):
        return [(dst, round(v, 3)) for dst, v in device_panel.collect(self.panel, FROM_HANAZEDER, count, timeout)]

    def test_reports_of_the_configured_module_reach_the_panel(self):
        self.assertTrue(self.server.wait_for("Hanazeder::thread_sock_reader - enter", 10), self.log())
        self.assertEqual(self.server.count("Hanazeder::m_allowed_sender is empty"), 0)
        controller = udp_device_sim.HeatingController(PORT)
        controller.report(4, 0xFF, [100])           # not ours
        controller.report(3, 5, [215, -10], size=27)  # cut short
        controller.report(3, 5, [215, -10], size=29)  # too long
        controller.report(3, 5, [215, -10])
        self.assertEqual(self.collect(4), [((7, 0, 0), 1), ((7, 1, 0), 21.5), ((7, 1, 1), -1.0), ((7, 0, 2), 1)],
                         self.log())
        self.assertTrue(self.server.wait_for("Hanazeder::datagram of 27 bytes ignored, expected 28", 2))
        self.assertTrue(self.server.wait_for("Hanazeder::datagram of 29 bytes from 127.0.0.1 dropped", 2))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
