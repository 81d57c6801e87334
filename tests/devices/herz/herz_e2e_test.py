"""End-to-end: the real quorvan4 reads a simulated boiler (herz_sim.py) on a
pseudo-terminal. In the FROELING format a changed value reaches the panel
once while the boiler repeats it ten times a second, a text key arrives as
text, and lines the reader ignores change nothing. Silence keeps the line
open and values flow again when the boiler talks; a hung-up line is opened
again 10 s later. In the HERZ format every piece of every line goes out,
the first two as texts."""
import os
import sys
import unittest

import herz_sim
import quorvan_server as qs

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import device_panel  # noqa: E402

ARGS, REST = qs.parse_args()
UNITS = (("Kessel", 5, "6:0:0"), ("Abgas", 10, "6:0:1"), ("Zeit", 15, "6:0:19"))


class Froeling(device_panel.SerialDeviceCase):
    BINARY = ARGS.binary
    UNITS = UNITS

    def make_device(self, link):
        return herz_sim.HerzSim(link, True, [("KEST", "72"), ("AGT", "150"), ("AZTT", "12:30")])

    def device_files(self, link):
        return {"config_default/quorvan_herz.ini":
                "[Global]\nm_fuse_it=1\nm_protokoll=1\nm_comm_port=%s\nm_baudrate=6\n"
                "Unit_0=Kessel\nUnit_1=Abgas\nUnit_19=Zeit\n" % link}

    def test_changes_reach_the_panel_once_and_a_hung_up_line_is_opened_again(self):
        self.assertTrue(self.device.wait_opens(1), self.log())
        self.assertEqual(self.device.speeds[0], 9600)
        mark = self.mark()
        self.device.noise = True
        self.device.set("KEST", "73.5")
        self.device.set("AZTT", "13:45")
        self.wait_value("6:0:0", device_panel.near(73.5))
        self.wait_value("6:0:19", "13:45")
        self.pump(1.5)
        self.assertEqual(self.count_to(self.received[mark:], "6:0:0"), 1)
        self.assertEqual(self.count_to(self.received[mark:], "6:0:19"), 1)

        # Silence: the line stays open and is read again.
        opens = self.device.opens
        self.device.silent = True
        self.assertFalse(self.device.wait_opens(opens + 1, 3))
        self.device.silent = False
        self.device.set("AGT", "151")
        self.wait_value("6:0:1", 151)

        # A hung-up line is opened again after 10 s.
        self.device.reopen()
        self.assertTrue(self.device.wait_opens(opens + 1, 25), self.log())
        self.device.set("KEST", "70")
        self.wait_value("6:0:0", 70)


class Herz(device_panel.SerialDeviceCase):
    BINARY = ARGS.binary
    UNITS = (("Datum", 15, "6:1:0"), ("Uhrzeit", 15, "6:1:1"), ("Kessel", 5, "6:1:2"), ("Pumpe", 1, "6:1:3"))

    def make_device(self, link):
        return herz_sim.HerzSim(link, False, ["12.05.2015", "10:15", "65.5", "1"], period=0.3)

    def device_files(self, link):
        return {"config_default/quorvan_herz.ini":
                "[Global]\nm_fuse_it=1\nm_protokoll=0\nm_comm_port=%s\n"
                "Unit_0=Datum\nUnit_1=Uhrzeit\nUnit_2=Kessel\nUnit_3=Pumpe\n" % link}

    def test_every_line_publishes_its_pieces(self):
        self.wait_value("6:1:0", "12.05.2015")
        self.wait_value("6:1:1", "10:15")
        self.wait_value("6:1:2", device_panel.near(65.5))
        self.wait_value("6:1:3", 1)
        # The same line again publishes again: this format sends every line.
        mark = self.mark()
        self.wait_value("6:1:2", device_panel.near(65.5), since=mark)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
