"""End-to-end: the real quorvan4 reads a simulated battery monitor
(bmv_sim.py) on a pseudo-terminal at 19200 baud. A value reaches the panel
once when it changes, even for a unit whose 2-byte float cannot hold it
exactly, while the monitor repeats it ten times a second; noise lines change
nothing; silence, an over-long line and a hung-up line each lead to a new
opening of the line, after which values flow again."""
import os
import sys
import unittest

import bmv_sim
import quorvan_server as qs

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import device_panel  # noqa: E402

ARGS, REST = qs.parse_args()


class VictronBmv(device_panel.SerialDeviceCase):
    BINARY = ARGS.binary
    UNITS = (("Voltage", 5, "7:0:0"), ("SoC", 10, "7:0:3"), ("Alarm", 1, "7:0:5"))

    def make_device(self, link):
        return bmv_sim.BmvSim(link, {"V": "12850", "I": "-315", "SOC": "985", "Alarm": "OFF"})

    def device_files(self, link):
        return {"config_default/quorvan_victron_bmv.ini":
                "[Global]\nUseIt=1\nm_str_comm_port=%s\nUnit_0=Voltage\nUnit_3=SoC\nUnit_5=Alarm\n" % link}

    def test_values_reach_the_panel_once_and_the_line_recovers(self):
        self.assertTrue(self.device.wait_opens(1), self.log())
        self.assertEqual(self.device.speeds[0], 19200)
        mark = self.mark()
        self.device.noise = True
        self.device.set("V", "12900")
        self.device.set("SOC", "990")
        self.device.set("Alarm", "ON")
        self.wait_value("7:0:0", device_panel.near(12900, 10))
        self.wait_value("7:0:3", 990)
        self.wait_value("7:0:5", 1)
        # Ten blocks a second repeat the values: each went out once.
        self.pump(1.5)
        self.assertEqual(self.count_to(self.received[mark:], "7:0:0"), 1)
        self.assertEqual(self.count_to(self.received[mark:], "7:0:3"), 1)

        # About 2 s of silence close the line; it is opened again at once.
        opens = self.device.opens
        self.device.silent = True
        self.assertTrue(self.device.wait_opens(opens + 1, 15), self.log())
        self.device.silent = False
        self.device.set("SOC", "991")
        self.wait_value("7:0:3", 991)

        # A line too long for the reader.
        opens = self.device.opens
        self.device.long_line()
        self.assertTrue(self.device.wait_opens(opens + 1, 15), self.log())
        self.assertTrue(self.server.wait_for("VICTRON_BMV::read_line: too many chrs read", 5), self.log())

        # The monitor hangs up: a new line behind the same path.
        opens = self.device.opens
        self.device.reopen()
        self.assertTrue(self.device.wait_opens(opens + 1, 15), self.log())
        self.device.set("SOC", "992")
        self.wait_value("7:0:3", 992)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
