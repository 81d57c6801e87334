"""End-to-end: the real quorvan4 with an alarm panel on a pseudo-terminal
(abi_panel_sim.py) and a panel client on the client protocol.

The server polls the panel; the panel's reports reach the client as unit
telegrams, a report with a bad checksum is refused and its successor taken,
a collision of both sides' ENQ loses nothing, a client's write to a command
unit reaches the panel as its command, and a change of the module file
restarts the daemon on the other panel variant.
"""
import os
import shutil
import sys
import tempfile
import unittest

import logic_panel
import panel_case
import quorvan_server as qs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import abi_panel_sim  # noqa: E402
import device_panel  # noqa: E402
from origin_ids import FROM_ABID  # noqa: E402

ARGS, REST = qs.parse_args()
# A message that a panel slowed by a loaded host does not answer in time is
# dropped (and said), and the server opens the line again up to 10 s later:
# a wait for what the panel reports gives it room for a few of those.
PANEL_WAIT_S = 60
UNITS = (
    "[ABI_Status_SB_Scharf_SB01]\nEis_Typ=1\nAddr_Write=5:0:1\n"
    "[ABI_Status_SB_Intern_Scharf_SB01]\nEis_Typ=1\nAddr_Write=5:0:4\n"
    "[ABI_Stoerung_Batterie]\nEis_Typ=1\nAddr_Write=5:0:10\n"
    "[ABI_Status_MG_Offen_Alarm_MG33]\nEis_Typ=1\nAddr_Write=5:0:33\n"
    "[ABI_Befehl_SB_Intern_S_US]\nEis_Typ=9\nAddr_Write=5:1:1\n")


def abi_ini(link, variant):
    return "[Global]\nm_fuse_it=1\nm_time_update=0\nCommPort=%s\nm_typ=%d\n" % (link, variant)


class AlarmPanel(panel_case.PanelServerCase):
    BINARY = ARGS.binary

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qv_abi_")
        self.link = os.path.join(self.tmp, "ttyABI")
        self.sim = abi_panel_sim.AbiPanelSim(self.link, variant=0)
        super().setUp()

    def tearDown(self):
        super().tearDown()
        self.sim.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def files(self):
        return {
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_daemon.ini": "[Logging]\nLogAbi=1\n",
            "config_default/quorvan_abi.ini": abi_ini(self.link, 0),
        }

    def expect_value(self, dst, value, timeout=PANEL_WAIT_S):
        ok = self.panel.wait_match(lambda t, p: device_panel.device_value(t, p, FROM_ABID) == (dst, value), timeout)
        self.assertTrue(ok, "%s = %s never came\n%s" % (dst, value, self.log()))

    def test_reports_commands_faults_and_a_restart_on_the_other_variant(self):
        # The poll cycle in order, then the armed area at the client. The
        # server polls from its start on and sends a value to the panels
        # when it changes: the area is armed once the panel is connected.
        area1 = bytearray(32)
        area1[0] = 0x01  # armed, internally
        self.sim.set_report(0x20, area1)
        self.expect_value((5, 0, 1), 1)
        cycle = [(0x90 + i, 0) for i in range(8)]
        self.assertTrue(device_panel.wait_until(lambda: set(cycle) <= set(self.sim.requests()), PANEL_WAIT_S),
                        self.log())
        # The start message opens the exchange. A message whose
        # acknowledgement the panel gave late goes again, and it gets it
        # twice; one whose ENQ it did not answer in time is dropped (and
        # said): the start message is not sent again, a poll comes again in
        # the next cycle.
        got = self.sim.requests()
        requests = [r for i, r in enumerate(got) if i == 0 or r != got[i - 1]]
        dropped = self.server.count("ABI::err data read")
        if requests[0] != (0x80, 0):
            self.assertNotIn((0x80, 0), requests, self.log())
            self.assertGreater(dropped, 0, "%s\n%s" % (requests, self.log()))
        elif requests[1:9] != cycle:
            self.assertGreater(dropped, 0, "%s\n%s" % (requests, self.log()))
        traced = "<-ABI::SicherungsbereichA:0x00,F:0x20" if qs.release_level(ARGS.build) == 5308 else \
            "<-ABI::A:0x00,F:0x20,N:0x00, - length: 32"
        self.assertTrue(self.server.wait_for(traced, 5), self.log())

        # Reports that come with a wrong length and a bad checksum are
        # refused; the next good fault report is taken.
        self.sim.set_report(0x27, [0x01, 0x00])
        self.sim.misbehave("length")
        self.sim.misbehave("checksum")
        self.expect_value((5, 0, 10), 1)
        self.assertTrue(self.server.wait_for("error L1: ", 1), self.log())
        self.assertTrue(self.server.wait_for("ABI::err wrong chksum", 1), self.log())

        # A client arms area 3 internally. A command for a line that is not
        # up is dropped, not kept for later: the client writes it once the
        # panel has answered a poll, and again when the line went down
        # before the command reached the panel.
        commanded = lambda: any(f == 0x88 for _, f, _, _ in self.sim.received)
        for _ in range(5):
            drops = self.server.count("ABI::err data read")
            polled = len(self.sim.received)
            self.assertTrue(device_panel.wait_until(lambda: len(self.sim.received) > polled, PANEL_WAIT_S), self.log())
            if self.server.count("ABI::err data read") > drops:
                continue
            logic_panel.write_float(self.panel, (5, 1, 1), 3.0)
            self.assertTrue(device_panel.wait_until(
                lambda: commanded() or self.server.count("ABI::err data read") > drops, PANEL_WAIT_S), self.log())
            if commanded():
                break
        command = [d for _, f, _, d in self.sim.received if f == 0x88]
        self.assertEqual(command, [bytes([0x10, 0x20, 0x02])], self.log())

        # Both sides send at once: the panel goes first, nothing is lost.
        self.sim.set_report(0x27, [0x00, 0x00])
        self.sim.send(0x27, 0, [0x00, 0x00], collide=True)
        self.expect_value((5, 0, 10), 0)
        before = len(self.sim.received)
        self.assertTrue(device_panel.wait_until(lambda: len(self.sim.received) >= before + 9, PANEL_WAIT_S), self.log())
        self.assertEqual(self.server.count("giving up"), 0, self.log())

        # The module file changes to variant 1: the daemon is restarted and
        # polls the short cycle with its bus address.
        self.sim.variant = 1
        report = bytearray(16)
        report[0] = 0x04  # group 33 triggered
        self.sim.set_report(0x3E, report, n=2)
        path = os.path.join(self.base, "config_default", "quorvan_abi.ini")
        qs.write(path, abi_ini(self.link, 1))
        qs.touch_later(path)
        self.assertTrue(self.server.wait_for("quorvan_abi.ini changed, reloading...", 20), self.log())
        self.assertTrue(self.server.wait_for("ABID::open", 10, times=2), self.log())
        self.expect_value((5, 0, 33), 1)
        short = [(a, f, n) for a, f, n, _ in self.sim.received if f in (0xAE, 0x9E)]
        self.assertIn((0x80, 0xAE, 2), short)
        self.assertTrue(all(a == 0x80 for a, _, _ in short))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
