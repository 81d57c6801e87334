"""End-to-end: the real quorvan4 talks to a simulated heat pump
(helio_sim.py) on a pseudo-terminal with the default line settings (the
rate 1200 is no index: 9600 baud). It logs in, polls its read values (each
answer goes out, changed or not), and a panel's write to a writable value
becomes a value command whose confirmation comes back as a response. A
silent controller, a damaged answer and an error answer each close the
line; it is opened again and the log-in repeated.

A panel's setpoints for a slow controller (each answer 100 ms late) that
still wait at a stop are sent within the stop's bound and the stop says
so; a silent controller at the stop makes the stop count them and exit
with status 1; a re-initialisation keeps them."""
import os
import signal
import sys
import unittest

import helio_sim
import msgids
import quorvan_server as qs
import qvclient as qv

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import device_panel  # noqa: E402

ARGS, REST = qs.parse_args()


class HeatPump(device_panel.SerialDeviceCase):
    BINARY = ARGS.binary
    UNITS = (("Vorlauf", 9, "8:0:1"), ("Sollwert", 9, "8:0:2"))

    def make_device(self, link):
        return helio_sim.HelioSim(link, {11: "35.5"})

    def device_files(self, link):
        return {"config_default/quorvan_helio.ini":
                "[Global]\nm_use_it=1\nm_comm_port=%s\nm_intervall=2\n"
                "[unit_0]\nid=11\neib_unit=Vorlauf\n[unit_1]\nid=12\ntyp_rw=1\neib_unit=Sollwert\n" % link}

    def test_polls_writes_and_logs_in_again_after_failures(self):
        self.assertTrue(self.device.wait_opens(1), self.log())
        self.assertEqual(self.device.speeds[0], 9600)
        self.wait_value("8:0:1", 35.5)
        mark = self.mark()
        self.wait_value("8:0:1", 35.5, since=mark)  # again, unchanged
        self.device.set(11, "36.25")
        self.wait_value("8:0:1", 36.25)

        self.panel.send(msgids.NetVar, qv.netvar_value((8, 0, 2), 50, 9, cmd=2))
        self.assertTrue(qs.wait_until(lambda: self.device.count("~MP,NR=12,VALUE=50.00;"), 10), self.device.texts)
        p = self.wait_value("8:0:2", 50)
        self.assertEqual(p[8], 1, "the confirmed value goes out as a response")

        for fault, line in (("silent", "HELIO::error read header: 0"), ("bad_crc", "HELIO::error crc"),
                            ("error", None)):
            logins = self.device.count("~LIN;")
            opens = self.device.opens
            setattr(self.device, fault, True)
            self.assertTrue(self.device.wait_opens(opens + 1, 20), fault + "\n" + self.log())
            setattr(self.device, fault, False)
            self.assertTrue(qs.wait_until(lambda: self.device.count("~LIN;") > logins, 10), fault)
            if line:
                self.assertTrue(self.server.wait_for(line, 5), self.log())


    def panel_writes(self, count):
        """A slow controller, then `count` setpoints 1, 2, ... from the panel."""
        self.assertTrue(self.device.wait_opens(1), self.log())
        self.wait_value("8:0:1", 35.5)
        self.device.delay = 0.1
        for i in range(count):
            self.panel.send(msgids.NetVar, qv.netvar_value((8, 0, 2), i + 1, 9, cmd=2))

    def test_a_stop_sends_the_setpoints_that_wait(self):
        self.panel_writes(40)
        self.assertTrue(qs.wait_until(lambda: len(self.device.written(12)) >= 5, 20), self.log())
        self.server.signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(60), 0, self.log())
        self.assertEqual(self.device.written(12), [float(i + 1) for i in range(40)], self.log())
        self.assertEqual(self.server.count("HELIO::close - "), 1, self.log())
        self.assertEqual(self.server.count("telegrams queued for the heat pump sent"), 1, self.log())

    def test_a_stop_with_the_controller_silent_counts_and_fails(self):
        self.panel_writes(40)
        self.assertTrue(qs.wait_until(lambda: len(self.device.written(12)) >= 5, 20), self.log())
        self.device.silent = True
        self.server.signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(60), 1, self.log())
        lines = [line for line in self.server.output() if "HELIO::close - " in line]
        self.assertEqual(len(lines), 1, self.log())
        self.assertIn("telegrams queued for the heat pump could not be sent", lines[0])
        # Each is on the line (taken, or tried when the controller fell
        # silent) or counted.
        unsent = int(lines[0].split("HELIO::close - ")[1].split()[0])
        self.assertIn(len(self.device.written(12)) + unsent, (40, 41), self.log())
        self.assertEqual(self.server.count("main - shutdown: data of a module lost, exit status 1"), 1)

    def test_a_reinitialisation_keeps_the_setpoints_that_wait(self):
        self.panel_writes(40)
        self.assertTrue(qs.wait_until(lambda: len(self.device.written(12)) >= 5, 20), self.log())
        self.panel.send(msgids.Req_Reinit)
        self.assertTrue(self.server.wait_for("HELIO::open", 30, times=2), self.log())
        self.assertTrue(qs.wait_until(lambda: self.device.written(12)[-1:] == [40.0], 60), self.log())
        # A write the close cut short before its answer is sent again.
        w = self.device.written(12)
        once = [v for i, v in enumerate(w) if i == 0 or w[i - 1] != v]
        self.assertEqual(once, [float(i + 1) for i in range(40)], self.log())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
