"""End-to-end: a solar scheme in the real quorvan4, driven by one panel and
watched by another.

A scheme block running scheme 15 (one source, two stores behind a
switching valve) takes its three temperatures from a panel's writes; a
second panel sees the pump and valve writes the logic sends: the pump
starts when the source is hot enough, the valve turns to the second store
once the first is nearly as warm as the source, and both go off when the
second store has caught up too.
"""
import sys
import unittest

import quorvan_server as qs
from logic_panel import WatchedLogicCase, unit_file, wait_values, write_float

ARGS, REST = qs.parse_args()

SOURCE, STORE_1, STORE_2, PUMP, VALVE = (1, 5, 0), (1, 5, 1), (1, 5, 2), (1, 6, 0), (1, 6, 1)

UNITS = unit_file((
    ("Collector", 9, SOURCE), ("StoreOne", 9, STORE_1), ("StoreTwo", 9, STORE_2),
    ("SolarPump", 1, PUMP), ("StoreValve", 1, VALVE)))

# Scheme 15: first store maximum 60, source maximum 90, on 10 and off 4
# degrees by default.
LOGIC = ("[Control_0]\nUseIt=1\nTyp=15\nTypLogic=15\nParam_1=60\nParam_2=90\n"
         "EibUnitIn_0=Collector\nEibUnitIn_1=StoreOne\nEibUnitIn_2=StoreTwo\n"
         "EibUnitOut_0=SolarPump\nEibUnitOut_1=StoreValve\n")


class SchemeEndToEnd(WatchedLogicCase):
    BINARY = ARGS.binary
    UNITS = UNITS
    LOGIC = LOGIC

    def test_pump_and_valve_follow_the_panels_temperatures(self):
        write_float(self.panel, SOURCE, 50.0)
        write_float(self.panel, STORE_1, 30.0)
        write_float(self.panel, STORE_2, 20.0)
        self.assertTrue(wait_values(self.watcher, {PUMP: 1}), self.log())
        write_float(self.panel, STORE_1, 47.0)
        self.assertTrue(wait_values(self.watcher, {VALVE: 1}), self.log())
        write_float(self.panel, STORE_2, 47.0)
        self.assertTrue(wait_values(self.watcher, {PUMP: 0, VALVE: 0}), self.log())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
