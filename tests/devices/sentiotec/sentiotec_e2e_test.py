"""End-to-end: the real quorvan4 drives a simulated sauna controller
(sentiotec_sim.py) on a pseudo-terminal with the default line settings
(300 baud). The controller's state reaches the panel, a change once while
the items are polled over and over; a panel's write becomes a "set"
command; a failed "get dryprog" passes over the i-switch mode (not at
release 5.308). The sections left out of the file all default to the same
port: one sauna serves it, the others stay idle. A silent controller shows
as not connected and its line is opened again 3 s later."""
import os
import sys
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv
import sentiotec_sim

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import device_panel  # noqa: E402

ARGS, REST = qs.parse_args()
RELEASE = qs.release_level(ARGS.build)


class Sauna(device_panel.SerialDeviceCase):
    BINARY = ARGS.binary
    UNITS = (("Verbunden", 1, "9:0:0"), ("Sollwert", 9, "9:0:2"), ("Licht", 1, "9:0:5"),
             ("Bank", 9, "9:0:11"), ("Status", 15, "9:0:22"))

    def make_device(self, link):
        return sentiotec_sim.SentiotecSim(link)

    def device_files(self, link):
        return {"config_default/quorvan_sentiotec.ini":
                "[Global]\nUseIt=1\n[SAUNA_0]\nm_str_comm_port=%s\nUnit_0=Verbunden\nUnit_2=Sollwert\n"
                "Unit_5=Licht\nUnit_11=Bank\nUnit_22=Status\n" % link}

    def test_the_controller_state_reaches_the_panel_and_writes_reach_the_controller(self):
        self.assertTrue(self.device.wait_opens(1), self.log())
        self.assertEqual(self.device.speeds[0], 300)
        self.assertTrue(self.server.wait_for("SENTIOTEC::SAUNA_2: port /dev/ttyUSB-485 already served by SAUNA_1",
                                             5), self.log())
        self.device.unknown.add("get dryprog")
        # Changes after the first poll of every item.
        self.assertTrue(qs.wait_until(lambda: self.device.count("get i-switch-temp val"), 15), self.log())
        mark = self.mark()
        self.device.set("temp-bench val", "83")
        self.device.set("light", "off")
        self.wait_value("9:0:11", 83)
        self.wait_value("9:0:5", 0)
        # Two more poll cycles: each change went out once.
        n = self.device.count("get temp-bench val")
        while self.device.count("get temp-bench val") < n + 2:
            self.pump(0.2)
        self.assertEqual(self.count_to(self.received[mark:], "9:0:11"), 1)
        self.assertEqual(self.count_to(self.received[mark:], "9:0:5"), 1)
        self.assertEqual(self.device.count("get i-switch-mode") > 0, RELEASE == 5308)

        self.panel.send(msgids.NetVar, qv.netvar_value((9, 0, 2), 95, 9))
        self.assertTrue(qs.wait_until(lambda: self.device.count("set sauna val 95"), 15), self.device.commands[-20:])

        # Silence: not connected, and the line is opened again.
        opens = self.device.opens
        mark = self.mark()
        self.device.silent = True
        self.wait_value("9:0:0", 0, since=mark)
        self.assertTrue(self.server.wait_for("SENTIOTEC::ERROR READ DATA: " + self.link, 5), self.log())
        # Nothing can say connected while the controller is silent: the
        # position is taken before it speaks again, since the line opened
        # right after the loss may hear it at once.
        mark = len(self.received)
        self.device.silent = False
        self.assertTrue(self.device.wait_opens(opens + 1, 15), self.log())
        self.wait_value("9:0:0", 1, since=mark)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
