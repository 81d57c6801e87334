"""End-to-end: a gateway, a selector and a comparator chained in the real
quorvan4, driven by a panel's writes.

The panel writes a temperature; a fan-out gateway passes it to a bus unit
(which the panel sees) and to an internal unit, which routing hands back to
the logic; an input selector chooses between that copy and a constant by a
mode the panel writes; a comparator with hysteresis switches an alarm unit
on the bus from the chosen value.
"""
import struct
import sys
import unittest

import panel_case
import quorvan_server as qs
import qvclient as qv
import msgids
from origin_ids import FROM_LOGIC

ARGS, REST = qs.parse_args()

CMD_WRITE = 2

TEMP = (1, 0, 1)
MODE = (1, 0, 2)
MIRROR = (1, 0, 7)
ALARM = (1, 0, 9)

UNITS = ("[Temp]\nEis_Typ=9\nAddr_Write=1:0:1\n\n"
         "[Mode]\nEis_Typ=1\nAddr_Write=1:0:2\n\n"
         "[Mirror]\nEis_Typ=9\nAddr_Write=1:0:7\n\n"
         "[Alarm]\nEis_Typ=1\nAddr_Write=1:0:9\n\n"
         "[TempCopy]\nEis_Typ=9\nAddr_Write=16:0:1\n\n"
         "[Chosen]\nEis_Typ=9\nAddr_Write=16:0:2\n")

# Gateway (101): Temp to TempCopy and Mirror. Selector (53): Mode 0 takes
# TempCopy, 1 the constant 10. Comparator (30): Chosen >= 25 with a
# hysteresis of 0.5 switches Alarm.
LOGIC = ("[Control_0]\nUseIt=1\nTyp=101\nParam_0=2\nEibUnitIn_0=Temp\n"
         "EibUnitOut_0=TempCopy\nEibUnitOut_1=Mirror\n\n"
         "[Control_1]\nUseIt=1\nTyp=53\nEibUnitIn_0=Mode\nEibUnitIn_1=TempCopy\nEibUnitIn_2=#10\n"
         "EibUnitOut_0=Chosen\n\n"
         "[Control_2]\nUseIt=1\nTyp=30\nTypLogic=1\nParam_0=0.5\nEibUnitIn_0=Chosen\nEibUnitIn_1=#25\n"
         "EibUnitOut_0=Alarm\nValueOutOn=1\nValueOutOff=0\n")


def from_logic(dst, decode):
    def match(typ, payload):
        return (typ == msgids.NetVar and len(payload) == 24 and tuple(payload[4:7]) == dst
                and payload[7] == FROM_LOGIC and payload[8] == CMD_WRITE and decode(payload[10:24]))
    return match


def switch_is(value):
    return lambda data: data[0] == value


def float_is(value):
    return lambda data: struct.unpack(">f", data[0:4])[0] == value


class LogicBlocksEndToEnd(panel_case.PanelServerCase):
    BINARY = ARGS.binary
    FILES = {
        "config_default/quorvan_eib_units.ini": UNITS,
        "config_default/quorvan_logic_gui.ini": LOGIC,
    }

    def write(self, dst, value, eis):
        self.panel.send(msgids.NetVar, qv.netvar_value(dst, value, eis))

    def expect(self, dst, decode, what):
        self.assertTrue(self.panel.wait_match(from_logic(dst, decode)), what + "\n" + self.log())

    def test_panel_drives_gateway_selector_and_comparator(self):
        self.assertNotIn("LOGIC_GUI::Load - block type", self.log())

        self.write(TEMP, 27.0, 9)
        self.expect(MIRROR, float_is(27.0), "the gateway passes the panel's write")
        self.expect(ALARM, switch_is(1), "27 chosen: the comparator switches on")

        self.write(MODE, 1, 1)
        self.expect(ALARM, switch_is(0), "the constant 10 chosen: off")

        self.write(TEMP, 40.0, 9)
        self.expect(MIRROR, float_is(40.0), "the gateway passes every write")
        self.write(MODE, 0, 1)
        self.expect(ALARM, switch_is(1), "back to the copy, now 40: on")

        self.write(TEMP, 25.2, 9)  # inside the hysteresis: stays on
        self.expect(MIRROR, lambda data: abs(struct.unpack(">f", data[0:4])[0] - 25.2) < 1e-5, "25.2 passed")
        self.write(TEMP, 24.0, 9)
        self.expect(ALARM, switch_is(0), "below 24.5: off")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
