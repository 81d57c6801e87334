"""End-to-end: heating blocks in the real quorvan4, driven by one panel and
watched by another.

A single-room controller (two-point) and a mixing valve take their set
points and actual values from a panel's writes; a second panel sees the
valve outputs the logic sends: the heating valve opens when the room is
cold and closes when it is warm, and the mixer's open relay runs when the
flow is too cold, then gives way to the close relay when it is too hot.
"""
import sys
import unittest

import quorvan_server as qs
from logic_panel import WatchedLogicCase, unit_file, wait_values, write_float

ARGS, REST = qs.parse_args()

ROOM_SET, ROOM_TEMP, HEAT_VALVE, COOL_VALVE, ROOM_SETPOINT = (1, 2, 1), (1, 2, 2), (1, 3, 1), (1, 3, 2), (1, 3, 5)
FLOW_SET, FLOW_TEMP, MIX_OPEN, MIX_CLOSE = (1, 2, 3), (1, 2, 4), (1, 4, 1), (1, 4, 2)

UNITS = unit_file((
    ("RoomSet", 9, ROOM_SET), ("RoomTemp", 9, ROOM_TEMP), ("HeatValve", 1, HEAT_VALVE),
    ("CoolValve", 1, COOL_VALVE), ("RoomSetpoint", 9, ROOM_SETPOINT), ("FlowSet", 9, FLOW_SET),
    ("FlowTemp", 9, FLOW_TEMP), ("MixOpen", 1, MIX_OPEN), ("MixClose", 1, MIX_CLOSE)))

# Room controller (type 14), comfort, hysteresis 0.5; mixing valve (type 11)
# with gain 127 and a 60 s pulse period.
LOGIC = ("[Control_0]\nUseIt=1\nTyp=14\nTypLogic=0\nParam_1=0.5\n"
         "EibUnitIn_0=#1\nEibUnitIn_1=RoomSet\nEibUnitIn_4=RoomTemp\n"
         "EibUnitOut_0=HeatValve\nEibUnitOut_1=CoolValve\nEibUnitOut_4=RoomSetpoint\n\n"
         "[Control_1]\nUseIt=1\nTyp=11\nParam_1=127\nParam_4=60\n"
         "EibUnitIn_0=FlowSet\nEibUnitIn_1=FlowTemp\nEibUnitOut_0=MixOpen\nEibUnitOut_1=MixClose\n")


class HeatingEndToEnd(WatchedLogicCase):
    BINARY = ARGS.binary
    UNITS = UNITS
    LOGIC = LOGIC

    def test_room_controller_follows_the_panels_setpoint_and_temperature(self):
        write_float(self.panel, ROOM_SET, 21.0)
        write_float(self.panel, ROOM_TEMP, 19.0)
        self.assertTrue(wait_values(self.watcher, {ROOM_SETPOINT: 21.0, HEAT_VALVE: 1}), self.log())
        write_float(self.panel, ROOM_TEMP, 22.0)
        self.assertTrue(wait_values(self.watcher, {HEAT_VALVE: 0}), self.log())
        write_float(self.panel, ROOM_SET, 23.0)
        self.assertTrue(wait_values(self.watcher, {ROOM_SETPOINT: 23.0, HEAT_VALVE: 1}), self.log())

    def test_mixing_valve_opens_for_a_cold_flow_and_closes_for_a_hot_one(self):
        write_float(self.panel, FLOW_SET, 50.0)
        write_float(self.panel, FLOW_TEMP, 30.0)
        self.assertTrue(wait_values(self.watcher, {MIX_OPEN: 1}), self.log())
        write_float(self.panel, FLOW_TEMP, 70.0)
        # The opening pulse ends (both relays off), then the close relay runs.
        self.assertTrue(wait_values(self.watcher, {MIX_OPEN: 0}), self.log())
        self.assertTrue(wait_values(self.watcher, {MIX_CLOSE: 1}), self.log())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
