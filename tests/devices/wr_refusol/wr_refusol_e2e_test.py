"""End-to-end: the real quorvan4 reads parameters of simulated Refusol
inverters (refusol_sim.py) on a pseudo-terminal with the default line
settings (the rate 1200 is no index: 9600 baud). A changed value reaches
the panel once while it is asked for again and again; a damaged, a cut and
a doubled reply change nothing; a silent inverter is logged and the line
stays open; a hung-up line is opened again."""
import os
import struct
import sys
import unittest

import quorvan_server as qs
import refusol_sim

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import device_panel  # noqa: E402

ARGS, REST = qs.parse_args()
POWER = (1, 0x0123, 0)
ENERGY = (2, 0x0200, 1)


def float_word(v):
    return struct.unpack(">I", struct.pack(">f", v))[0]


class Refusol(device_panel.SerialDeviceCase):
    BINARY = ARGS.binary
    UNITS = (("Leistung", 11, "4:0:1"), ("Energie", 9, "4:0:2"))

    def make_device(self, link):
        return refusol_sim.RefusolSim(link, {POWER: 300, ENERGY: float_word(100.0)})

    def device_files(self, link):
        return {"config_default/quorvan_wr_refusol.ini":
                "[Global]\nm_use_it=1\nm_comm_port=%s\nm_sleeptime=100\n"
                "[unit_0]\nwr_id=1\nparam_id=291\ninterval=300\neib_unit=Leistung\n"
                "[unit_1]\nwr_id=2\nparam_id=512\nparam_index=1\ninterval=300\neib_unit=Energie\n" % link}

    def asked(self, key, times):
        n = self.device.count(key)
        self.assertTrue(qs.wait_until(lambda: self.device.count(key) >= n + times, 20), self.log())

    def test_values_reach_the_panel_once_and_bad_replies_change_nothing(self):
        self.assertTrue(self.device.wait_opens(1), self.log())
        self.assertEqual(self.device.speeds[0], 9600)
        self.asked(POWER, 1)
        mark = self.mark()
        self.device.set(POWER, 1500)
        self.device.set(ENERGY, float_word(123.5))
        self.wait_value("4:0:1", 1500, since=mark)
        self.wait_value("4:0:2", 123.5, since=mark)
        self.asked(POWER, 3)
        self.pump(0.3)
        self.assertEqual(self.count_to(self.received[mark:], "4:0:1"), 1)
        self.assertEqual(self.count_to(self.received[mark:], "4:0:2"), 1)

        for fault, line in (("bad_crc", "WR_REFUSOL::frame error - wrong crc"),
                            ("cut", "WR_REFUSOL::frame error - reply too short: 12"),
                            ("twice", None), ("silent", "WR_REFUSOL::error no data read")):
            mark = self.mark()
            setattr(self.device, fault, True)
            self.device.set(POWER, 777)
            if line:
                self.assertTrue(self.server.wait_for(line, 15), self.log())
            self.asked(POWER, 1)
            setattr(self.device, fault, False)
            self.device.set(POWER, 1500)
            self.asked(POWER, 1)
            self.pump(0.3)
            # A doubled reply is read once: 777 and back, nothing else.
            self.assertEqual(self.count_to(self.received[mark:], "4:0:1"), 2 if fault == "twice" else 0, fault)
        self.assertEqual(self.device.opens, 1, "silence and bad replies keep the line open")

        self.device.reopen()
        self.assertTrue(self.device.wait_opens(2, 20), self.log())
        self.assertTrue(self.server.count("WR_REFUSOL::write_data_serial - send error")
                        or self.server.count("WR_REFUSOL::error read data, reinit serial commport"), self.log())
        self.device.set(POWER, 42)
        self.wait_value("4:0:1", 42)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
