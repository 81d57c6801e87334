"""End-to-end: the real quorvan4 listening for an ekey reader
(udp_device_sim.py) on a loopback port, and a panel client.

A scan from the allowed reader reaches the client as unit telegrams and a
pulse that ends three seconds later; a scan from another address, a
datagram too long and an empty one are dropped with their log lines.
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
from origin_ids import FROM_EKEY  # noqa: E402

ARGS, REST = qs.parse_args()
PORT = qs.free_port(socket.SOCK_DGRAM)
UNITS = ("[Scan]\nEis_Typ=1\nAddr_Write=6:0:0\n[User]\nEis_Typ=9\nAddr_Write=6:0:5\n"
         "[Finger]\nEis_Typ=9\nAddr_Write=6:0:6\n[Relay]\nEis_Typ=9\nAddr_Write=6:0:4\n")
EKEY = ("[Global]\nm_use_it=1\nm_port=%d\nm_allowed_sender=127.0.0.1\nm_eib_unit_tgm_in_puls=Scan\n"
        "m_eib_unit_user_id=User\nm_eib_unit_finger=Finger\nm_eib_unit_relay_id=Relay\n" % PORT)


class EkeyReader(panel_case.PanelServerCase):
    BINARY = ARGS.binary
    FILES = {
        "config_default/quorvan_eib_units.ini": UNITS,
        "config_default/quorvan_ekey.ini": EKEY,
    }

    def collect(self, count, timeout=10):
        return device_panel.collect(self.panel, FROM_EKEY, count, timeout)

    def test_scans_of_the_allowed_reader_reach_the_panel_and_pulse(self):
        self.assertTrue(self.server.wait_for("EKEY::thread_sock_reader - enter", 10), self.log())
        self.assertEqual(self.server.count("EKEY::m_allowed_sender is empty"), 0)
        reader = udp_device_sim.EkeyReader(PORT)
        reader.scan(user=5, finger=2)
        got = self.collect(4)
        self.assertEqual(got, [((6, 0, 4), 1), ((6, 0, 5), 5), ((6, 0, 6), 2), ((6, 0, 0), 1)], self.log())
        # The pulse ends on the third 1 s tick.
        self.assertEqual(self.collect(1, 6), [((6, 0, 0), 0)])

        # Another address, a datagram too long, an empty one: dropped.
        udp_device_sim.EkeyReader(PORT, source="127.0.0.2").scan(user=6, finger=1)
        reader.scan(user=7, finger=1, size=80)
        udp_device_sim.send(PORT, b"")
        self.assertTrue(self.server.wait_for("EKEY::datagram from 127.0.0.2 dropped: not the allowed sender", 5))
        self.assertTrue(self.server.wait_for("EKEY::datagram of 80 bytes from 127.0.0.1 dropped: longer than 72", 5))
        self.assertTrue(self.server.wait_for("EKEY::empty datagram from 127.0.0.1 dropped", 5))
        # A short one from the reader: the finger reads 0.
        reader.scan(user=8, finger=3, size=30)
        self.assertEqual(self.collect(4), [((6, 0, 4), 1), ((6, 0, 5), 8), ((6, 0, 6), 0), ((6, 0, 0), 1)],
                         self.log())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
