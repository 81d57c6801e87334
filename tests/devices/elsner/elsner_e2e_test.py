"""End-to-end: the real quorvan4 reads a simulated weather station
(elsner_sim.py) on a pseudo-terminal. A changed field reaches the panel once
while the station repeats its telegram ten times a second; noise before a
telegram is skipped; a wrong checksum and a telegram cut short of its layout
publish nothing; layout G carries the four fields more; a hung-up line is
opened again.

SilentStation (a ctest entry of its own, as it takes 90 s): each read waits
4 s for a byte and 22 reads in a row without one close the line, so about
88 s of silence lead to a new opening, after which values flow again."""
import os
import sys
import unittest

import elsner_sim
import quorvan_server as qs

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import device_panel  # noqa: E402

ARGS, REST = qs.parse_args()
UNITS = (("Temperatur", 5, "5:0:0"), ("Regen", 1, "5:0:7"), ("Wind", 5, "5:0:6"), ("Feld19", 10, "5:0:19"))
FILE = ("[Global]\nm_fuse_it=1\nm_comm_port=%s\nm_baudrate=5\n"
        "Unit_0=Temperatur\nUnit_6=Wind\nUnit_7=Regen\nUnit_19=Feld19\n")


class Station(device_panel.SerialDeviceCase):
    BINARY = ARGS.binary
    UNITS = UNITS

    def make_device(self, link):
        return elsner_sim.ElsnerSim(link)

    def device_files(self, link):
        return {"config_default/quorvan_serial.ini": FILE % link}


class WeatherStation(Station):
    def test_changed_fields_reach_the_panel_once(self):
        self.assertTrue(self.device.wait_opens(1), self.log())
        self.assertEqual(self.device.speeds[0], 4800)
        mark = self.mark()
        self.device.noise = True
        self.device.set(0, "+23.5")
        self.device.set(7, "J")
        self.wait_value("5:0:0", device_panel.near(23.5))
        self.wait_value("5:0:7", 1)
        self.pump(1.5)
        self.assertEqual(self.count_to(self.received[mark:], "5:0:0"), 1)

        # A wrong checksum, then a telegram cut short: nothing goes out.
        self.device.bad_checksum = True
        self.device.set(6, "09.9")
        self.assertTrue(self.server.wait_for("ELSNERD::parse_elsner_v1() - wrong checksum", 10), self.log())
        self.device.bad_checksum = False
        self.device.cut = True
        self.device.set(0, "+24.5")
        self.assertTrue(self.server.wait_for("ELSNERD::parse_elsner_v1() - telegram too short", 10), self.log())
        seen = self.telegrams(0.5)
        self.assertEqual(self.count_to(seen, "5:0:6") + self.count_to(seen, "5:0:0"), 0, seen)
        self.device.cut = False
        self.wait_value("5:0:6", device_panel.near(9.9))

        # Layout G: the last field is characters 52 .. 55.
        self.device.layout_g = True
        self.device.set(19, "0451")
        self.wait_value("5:0:19", 451)

        # The station hangs up: a new line behind the same path.
        opens = self.device.opens
        self.device.reopen()
        self.assertTrue(self.device.wait_opens(opens + 1, 25), self.log())
        self.device.set(0, "+25.0")
        self.wait_value("5:0:0", device_panel.near(25.0))


class SilentStation(Station):
    def test_silence_leads_to_a_new_opening(self):
        self.assertTrue(self.device.wait_opens(1), self.log())
        self.device.silent = True
        self.assertTrue(self.device.wait_opens(2, 120), self.log())
        self.device.silent = False
        self.device.set(0, "+19.5")
        self.wait_value("5:0:0", device_panel.near(19.5))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
