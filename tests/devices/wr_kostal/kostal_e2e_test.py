"""End-to-end: the real quorvan4 polling Kostal inverters (kostal_sim.py)
on loopback TCP, and a panel client.

A poll's values and the state text reach the client; the client's state
request is answered with the inverters' connected flags; an inverter that
does not answer a request whole keeps that request's units; one that
cannot be reached is logged and reported as not connected.
"""
import os
import socket
import sys
import unittest

import panel_case
import quorvan_server as qs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import device_panel  # noqa: E402
import kostal_sim  # noqa: E402
from origin_ids import FROM_KOSTAL  # noqa: E402

ARGS, REST = qs.parse_args()
REQ_DAEMON_STATE, KOSTAL_STATE = 40, 58


class KostalInverters(panel_case.PanelServerCase):
    BINARY = ARGS.binary

    def setUp(self):
        self.sim = kostal_sim.KostalSim()
        self.sim.modes[0x9D] = "part"
        with socket.socket() as s:  # a port that nobody listens on
            s.bind(("127.0.0.1", 0))
            self.dead_port = s.getsockname()[1]
        super().setUp()

    def tearDown(self):
        super().tearDown()
        self.sim.close()

    def files(self):
        units = "".join("[WR_%d]\nEis_Typ=%d\nAddr_Write=9:0:%d\n" % (u, 15 if u == 3 else 9, u) for u in range(26))
        wr = "[Global]\nUseIt=1\n[WR_0]\nUseIt=1\nm_ip_addr=127.0.0.1\nm_port=%d\nm_id=7\nm_intervall=2\n" % \
             self.sim.port
        wr += "".join("Unit_%d=WR_%d\n" % (u, u) for u in range(26))
        wr += "[WR_1]\nUseIt=1\nm_ip_addr=127.0.0.1\nm_port=%d\nm_id=8\nm_intervall=60\n" % self.dead_port
        return {
            "config_default/quorvan_eib_units.ini": units,
            "config_default/quorvan_wr_kostal.ini": wr,
        }

    def collect(self, count, timeout=15):
        return dict(device_panel.collect(self.panel, FROM_KOSTAL, count, timeout))

    def test_a_poll_reaches_the_panel_and_the_state_report_names_the_connected(self):
        # Unit 1 comes cut short: 25 values.
        got = self.collect(25)
        self.assertEqual(len(got), 25, self.log())
        self.assertNotIn((9, 0, 1), got)
        self.assertEqual(got[(9, 0, 0)], 123456)
        self.assertEqual(got[(9, 0, 2)], 3)
        self.assertEqual(got[(9, 0, 3)], "Einsp. MPP")
        self.assertEqual(got[(9, 0, 24)], 1780)
        self.assertEqual(got[(9, 0, 25)], 2070)
        self.assertTrue(self.server.wait_for("WR_KOSTALD::Error connect to: 127.0.0.1:%d" % self.dead_port, 10))
        self.assertTrue(self.server.wait_for("<-KOSTAL:HEX:", 5))

        self.panel.send(REQ_DAEMON_STATE)
        # Per inverter its connected flag and its connection count (the first
        # connection counts twice; the 2 s interval may have added more).
        state = self.panel.wait_for(KOSTAL_STATE)
        self.assertEqual(len(state), 4)
        self.assertEqual(state[0], 1)
        self.assertGreaterEqual(state[1], 2)
        self.assertEqual(state[2:], bytes([0, 0]))

        # Every two seconds the next poll, with one connection each.
        self.sim.state = 5
        got = self.collect(25)
        self.assertEqual(got.get((9, 0, 3)), "Einspeisen", self.log())
        self.assertGreaterEqual(self.sim.connections, 2)
        self.assertEqual([r[1] for r in self.sim.requests[:4]], [7, 7, 7, 7])
        self.assertEqual([r[5] for r in self.sim.requests[:4]], [0x45, 0x9D, 0x57, 0x43])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
