"""End-to-end: a roller shutter block in the real quorvan4, driven by a panel.

The panel writes position setpoints over the client protocol; the block
settles for 1.5 s, then runs the relay for as long as the travel to the
setpoint takes (2 s for the whole way here) and reports the estimated
position. The test times the relay telegrams the panel receives.
"""
import sys
import time
import unittest

import msgids
import quorvan_server as qs
from logic_panel import LogicServerCase, logic_value, write_float

ARGS, REST = qs.parse_args()

SETPOINT = (1, 1, 0)
RELAY_UP = (3, 0, 0)
RELAY_DOWN = (3, 0, 1)
POSITION = (3, 0, 2)

UNITS = ("[Setpoint]\nEis_Typ=9\nAddr_Write=1:1:0\n\n"
         "[RelayUp]\nEis_Typ=1\nAddr_Write=3:0:0\n\n"
         "[RelayDown]\nEis_Typ=1\nAddr_Write=3:0:1\n\n"
         "[Position]\nEis_Typ=9\nAddr_Write=3:0:2\n")

# The block estimates the position from the time its relay really ran,
# which on a loaded host ends some ticks late (30 ms: 1.5 points here).
POSITION_SLACK = 5

# 2 s travel, 10 % overrun at the end positions.
TRAVEL_S = 2
LOGIC = ("[Control_0]\nUseIt=1\nTyp=22\nEibUnitIn_0=Setpoint\n"
         "EibUnitOut_0=RelayUp\nEibUnitOut_1=RelayDown\nEibUnitOut_2=Position\n"
         "Param_0=%d\nParam_1=10\n" % TRAVEL_S)

# A run starts where the last one's estimate ended, so it may be short or
# long by that estimate's slack (its share of the travel); a missing 0.2 s
# overrun still shows.
RUN_SLACK_S = POSITION_SLACK / 100.0 * TRAVEL_S


def wait_write(panel, dst, value, timeout=15):
    """The monotonic time at which the logic wrote value to dst, or None."""
    found = []

    def match(typ, payload):
        if typ == msgids.NetVar and logic_value(payload, dst) == value:
            found.append(time.monotonic())
            return True
        return False
    return found[0] if panel.wait_match(match, timeout) else None


class ShutterEndToEnd(LogicServerCase):
    BINARY = ARGS.binary
    UNITS = UNITS
    LOGIC = LOGIC

    def run_to(self, value, relay, run):
        """Writes a setpoint; the relay must go on after the 1.5 s of settling
        and stay on for `run` seconds (a busy machine may add to both), and
        the position must follow. The three writes are watched in one pass:
        the position may come before the relay's off in the same tick."""
        sent = time.monotonic()
        write_float(self.panel, SETPOINT, value)
        seen = {}

        def match(typ, payload):
            if typ != msgids.NetVar:
                return False
            now = time.monotonic()
            if "on" not in seen and logic_value(payload, relay) == 1:
                seen["on"] = now
            elif "on" in seen and "off" not in seen and logic_value(payload, relay) == 0:
                seen["off"] = now
            position = logic_value(payload, POSITION)
            if "position" not in seen and position is not None and abs(position - value) <= POSITION_SLACK:
                seen["position"] = now
            return len(seen) == 3
        self.assertTrue(self.panel.wait_match(match, 30), "%s\n%s" % (seen, self.log()))
        on, off = seen["on"], seen["off"]
        self.assertGreaterEqual(on - sent, 1.45)
        # The upper bounds leave a loaded host some delay and still tell a
        # relay left on for the whole travel and its overrun.
        self.assertLess(on - sent, 6.0)
        self.assertGreaterEqual(off - on, run - RUN_SLACK_S)
        self.assertLess(off - on, run + 0.9)

    def test_a_panel_setpoint_moves_the_relays_at_the_right_times(self):
        # The block ignores everything for 5 s after loading, then sends
        # both relays off.
        self.assertIsNotNone(wait_write(self.panel, RELAY_DOWN, 0), self.log())
        # Half way down: 1 s of relay down.
        self.run_to(50, RELAY_DOWN, 1.0)
        # Back up to the end: 1 s of travel and 0.2 s of overrun.
        self.run_to(0, RELAY_UP, 1.2)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
