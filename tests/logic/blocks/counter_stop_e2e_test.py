"""End-to-end: a pulse counter in the real quorvan4 keeps every count through
a stop of the server.

A panel sends pulses to a counter, whose total goes to a bus unit the panel
sees. The server is stopped with SIGTERM (and, in debug mode, SIGINT, the
stop of a console run): each stop writes the total into the counter file,
and the next start goes on from it.
"""
import os
import signal
import sys
import unittest

import msgids
import panel_case
import quorvan_server as qs
import qvclient as qv
from logic_panel import LogicServerCase, wait_values

ARGS, REST = qs.parse_args()

PULSE = (1, 0, 1)
TOTAL = (1, 0, 2)

UNITS = ("[Pulse]\nEis_Typ=1\nAddr_Write=1:0:1\n\n"
         "[Total]\nEis_Typ=9\nAddr_Write=1:0:2\n")
LOGIC = ("[Control_0]\nUseIt=1\nTyp=10\nName=pulses\nTypLogic=0\n"
         "EibUnitIn_0=Pulse\nEibUnitOut_1=Total\n")
COUNTER_FILE = os.path.join("config_default", "quorvan_logic_gui_counter.ini")


class CounterThroughAStop(LogicServerCase):
    BINARY = ARGS.binary
    UNITS = UNITS
    LOGIC = LOGIC

    def pulses(self, n):
        for _ in range(n):
            self.panel.send(msgids.NetVar, qv.netvar_value(PULSE, 1, 1))
            self.panel.send(msgids.NetVar, qv.netvar_value(PULSE, 0, 1))

    def stored_total(self):
        """The total under [Actual] in the counter file; None when it holds none."""
        try:
            with open(os.path.join(self.base, COUNTER_FILE)) as f:
                lines = [ln.strip() for ln in f]
        except FileNotFoundError:
            return None
        section = lines.index("[Actual]") if "[Actual]" in lines else len(lines)
        return next((ln.split("=", 1)[1] for ln in lines[section + 1:] if ln.startswith("pulses=")), None)

    def stop_and_start_again(self, sig):
        self.server.signal(sig)
        self.assertEqual(self.server.wait_exit(30), 0, self.log())
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(self.BINARY, self.base, self.ARGS + ["-port", str(self.port)]).start()
        self.addCleanup(self.server.stop)
        self.server.wait_ready(panel_case.PanelCase.STARTED, port=self.port)
        self.panel = self.connect_panel()

    def test_every_count_survives_sigterm_and_sigint(self):
        total = 0
        for sig, n in ((signal.SIGTERM, 37), (signal.SIGINT, 25)):
            self.pulses(n)
            total += n
            self.assertTrue(wait_values(self.panel, {TOTAL: float(total)}), self.log())
            self.stop_and_start_again(sig)
            self.assertEqual(self.stored_total(), "%d.000000" % total)
        self.pulses(1)
        self.assertTrue(wait_values(self.panel, {TOTAL: float(total + 1)}), self.log())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
