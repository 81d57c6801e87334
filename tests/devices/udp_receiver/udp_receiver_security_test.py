"""End-to-end attacks on the UDP device receivers of the real quorvan4: the
ekey reader, whose scans open doors, and the heating-module receiver.

Left as installed (no allowed sender named), neither takes a datagram of
anybody, a forged one from another loopback address or from the server's
own included, and each start says which key to set. With the sender named,
a flood of datagrams it must drop costs one log line per kind, and the
device's own scans still come through.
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
from origin_ids import FROM_EKEY, FROM_HANAZEDER  # noqa: E402

ARGS, REST = qs.parse_args()
EKEY_PORT = qs.free_port(socket.SOCK_DGRAM)
HEATING_PORT = qs.free_port(socket.SOCK_DGRAM)
UNITS = ("[Scan]\nEis_Typ=1\nAddr_Write=6:0:0\n[User]\nEis_Typ=9\nAddr_Write=6:0:5\n"
         "[Pump]\nEis_Typ=1\nAddr_Write=7:0:0\n")


def ekey_file(allowed=""):
    return ("[Global]\nm_use_it=1\nm_port=%d\n%sm_eib_unit_tgm_in_puls=Scan\nm_eib_unit_user_id=User\n"
            % (EKEY_PORT, allowed))


def heating_file(allowed=""):
    return ("[Global]\nm_use_it=1\nm_port=%d\n%s[unit_0]\nuse_it=1\nmodul_nr=3\neib_unit_dig_io0=Pump\n"
            % (HEATING_PORT, allowed))


class ReceiverCase(panel_case.PanelServerCase):
    BINARY = ARGS.binary

    def listening(self):
        for tag in ("EKEY", "Hanazeder"):
            self.assertTrue(self.server.wait_for("%s::thread_sock_reader - enter" % tag, 10), self.log())

    def device_writes(self, timeout):
        got = []
        for origin in (FROM_EKEY, FROM_HANAZEDER):
            got += device_panel.collect(self.panel, origin, 1, timeout)
        return got


class NobodyByDefault(ReceiverCase):
    FILES = {
        "config_default/quorvan_eib_units.ini": UNITS,
        "config_default/quorvan_ekey.ini": ekey_file(),
        "config_default/quorvan_hanazeder.ini": heating_file(),
    }

    def test_forged_datagrams_change_nothing(self):
        self.listening()
        self.assertEqual(self.server.count(
            "EKEY::m_allowed_sender is empty: no datagram is taken; set m_allowed_sender in quorvan_ekey.ini"), 1)
        self.assertEqual(self.server.count(
            "Hanazeder::m_allowed_sender is empty: no datagram is taken; set m_allowed_sender in "
            "quorvan_hanazeder.ini"), 1)
        udp_device_sim.EkeyReader(EKEY_PORT, source="127.0.0.2").scan(user=1, finger=1)
        udp_device_sim.HeatingController(HEATING_PORT, source="127.0.0.2").report(3, 1)
        # The server's own address is no key either (dropped silently: one
        # line a minute per kind).
        udp_device_sim.EkeyReader(EKEY_PORT).scan(user=1, finger=1)
        udp_device_sim.HeatingController(HEATING_PORT).report(3, 1)
        self.assertTrue(self.server.wait_for("EKEY::datagram from 127.0.0.2 dropped: not the allowed sender", 10))
        self.assertTrue(self.server.wait_for("Hanazeder::datagram from 127.0.0.2 dropped: not the allowed sender",
                                             10))
        # Dropped in the reader, before routing; the second pair follows the
        # first in each socket's queue.
        self.assertEqual(self.device_writes(1), [])


class FloodOfForgeries(ReceiverCase):
    FILES = {
        "config_default/quorvan_eib_units.ini": UNITS,
        "config_default/quorvan_ekey.ini": ekey_file("m_allowed_sender=127.0.0.1\n"),
        "config_default/quorvan_hanazeder.ini": heating_file("m_allowed_sender=127.0.0.1\n"),
    }

    def through(self, send, origin, count):
        """The device's writes once send() got through; the kernel may have
        dropped part of the flood, and a datagram sent then with it: it is
        sent again."""
        for _ in range(20):
            send()
            got = device_panel.collect(self.panel, origin, count, 2)
            if got:
                return got
        return []

    def test_a_flood_costs_one_line_per_kind_and_the_device_still_gets_through(self):
        self.listening()
        self.assertEqual(self.server.count("m_allowed_sender is empty"), 0)
        forger = udp_device_sim.EkeyReader(EKEY_PORT, source="127.0.0.2")
        reader = udp_device_sim.EkeyReader(EKEY_PORT)
        heating = udp_device_sim.HeatingController(HEATING_PORT)
        for _ in range(1000):
            forger.scan(user=9, finger=9)
            reader.scan(user=9, finger=9, size=80)
            udp_device_sim.send(EKEY_PORT, b"")
            heating.report(3, 1, size=27)
        # Datagrams are read in the order they came, so once the device's
        # own datagram is through, the flood has been read.
        self.assertEqual(self.through(lambda: reader.scan(user=5, finger=2), FROM_EKEY, 2),
                         [((6, 0, 5), 5), ((6, 0, 0), 1)], self.log())
        self.assertEqual(self.through(lambda: heating.report(3, 1), FROM_HANAZEDER, 1), [((7, 0, 0), 1)], self.log())
        for line in ("EKEY::datagram from 127.0.0.2 dropped: not the allowed sender",
                     "EKEY::datagram of 80 bytes from 127.0.0.1 dropped: longer than 72",
                     "EKEY::empty datagram from 127.0.0.1 dropped",
                     "Hanazeder::datagram of 27 bytes ignored, expected 28"):
            self.assertEqual(self.server.count(line), 1, line)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
