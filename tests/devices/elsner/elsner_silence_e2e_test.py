"""End-to-end: a silent weather station. Each read waits 4 s for a byte and
22 reads in a row without one close the line, so about 88 s of silence lead
to a new opening, after which values flow again."""
import sys
import unittest

import device_panel
import elsner_e2e_test
import elsner_sim
import quorvan_server as qs

ARGS, REST = qs.parse_args()


class SilentStation(device_panel.DevicePanelCase):
    BINARY = ARGS.binary
    UNITS = elsner_e2e_test.UNITS

    def make_device(self, link):
        return elsner_sim.ElsnerSim(link)

    def device_files(self, link):
        return {"config_default/quorvan_serial.ini": elsner_e2e_test.FILE % link}

    def test_silence_leads_to_a_new_opening(self):
        self.assertTrue(self.device.wait_opens(1), self.log())
        self.device.silent = True
        self.assertTrue(self.device.wait_opens(2, 120), self.log())
        self.device.silent = False
        self.device.set(0, "+19.5")
        self.wait_value("5:0:0", device_panel.near(19.5))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
