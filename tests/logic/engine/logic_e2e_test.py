"""End-to-end: the logic daemon in the real quorvan4, driven by a panel.

A panel on the client protocol writes the two inputs of an AND gate whose
output (an internal unit) feeds an arithmetic block, and receives the
result as a value from the logic origin; a block update (message 15)
changes the arithmetic block at run time, while a record of the wrong size
is refused; the panels' debug mode shows the block states; a changed logic file reloads the graph, which the INI change
check notices within its 8 s period.
"""
import os
import struct
import sys
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv
from logic_panel import CMD_WRITE, LogicServerCase
from origin_ids import FROM_LOGIC, FROM_QVN

ARGS, REST = qs.parse_args()

MSG_DBG_ENABLE = msgids.Logic_Gui_Dbg_Enable
MSG_BLOCK_STATE = msgids.Logic_Gui_Block_State
MSG_BLOCK_UPDATE = msgids.Logic_Gui_Block_Update
RECORD_SIZE = 6676

UNITS = ("[In_A]\nEis_Typ=1\nAddr_Write=1:0:1\n\n"
         "[In_B]\nEis_Typ=1\nAddr_Write=1:0:2\n\n"
         "[Gate]\nEis_Typ=1\nAddr_Write=16:0:1\n\n"
         "[Result]\nEis_Typ=9\nAddr_Write=1:0:4\n")


def logic_file(gate_typ):
    """Gate (AND 0 or OR 1) of In_A and In_B into Gate; Gate + 10 into Result."""
    return ("[Control_0]\nUseIt=1\nTyp=%d\nEibUnitIn_0=In_A\nEibUnitIn_1=In_B\nEibUnitOut_0=Gate\n"
            "ValueOutOn=1\nValueOutOff=0\n\n"
            "[Control_1]\nUseIt=1\nTyp=6\nTypLogic=0\nEibUnitIn_0=Gate\nEibUnitIn_1=#10\n"
            "EibUnitOut_0=Result\n" % gate_typ)


def block_update(block_id, typ_logic):
    """A block record: the fields that an update takes, everything else 0."""
    rec = bytearray(RECORD_SIZE)
    struct.pack_into("<i", rec, 0, 1)        # UseIt
    struct.pack_into("<i", rec, 4, block_id)
    struct.pack_into("<i", rec, 8, 1)        # Active
    struct.pack_into("<i", rec, 544, typ_logic)
    struct.pack_into("<i", rec, 580, 1)      # UseValueOutOn
    struct.pack_into("<i", rec, 584, 1)      # UseValueOutOff
    return bytes(rec)


def wait_result(panel, dst, value, timeout=10):
    """Waits for a value written by the logic to dst."""
    def match(typ, payload):
        return (typ == msgids.NetVar and len(payload) == 24 and tuple(payload[4:7]) == tuple(dst)
                and payload[7] == FROM_LOGIC and payload[8] == CMD_WRITE
                and struct.unpack(">f", payload[10:14])[0] == value)
    return panel.wait_match(match, timeout)


def wait_block_state(panel, block_id, timeout=10):
    """Waits for the debug state of a block (message 12)."""
    def match(typ, payload):
        return typ == MSG_BLOCK_STATE and len(payload) == 400 and struct.unpack_from("<i", payload)[0] == block_id
    return panel.wait_match(match, timeout)


def write(panel, dst, value, eis=1):
    panel.send(msgids.NetVar, qv.netvar_value(dst, value, eis))


RESULT = (1, 0, 4)
IN_A = (1, 0, 1)
IN_B = (1, 0, 2)


class LogicEndToEnd(LogicServerCase):
    BINARY = ARGS.binary
    UNITS = UNITS
    LOGIC = logic_file(0)

    def test_panel_drives_the_graph_updates_a_block_and_the_file_reloads_it(self):
        # AND of both inputs, forwarded by name: 1 + 10.
        write(self.panel, IN_A, 1)
        write(self.panel, IN_B, 1)
        self.assertTrue(wait_result(self.panel, RESULT, 11.0), self.log())

        # Message 15 turns the sum into a product: 1 * 10 once the gate is back on.
        self.panel.send(MSG_BLOCK_UPDATE, block_update(1, 2) + b"\0")
        self.assertTrue(self.server.wait_for("LOGIC_GUI::Logic_Gui_Block_Update - wrong size: 6677", 10))
        self.panel.send(MSG_BLOCK_UPDATE, block_update(1, 2))
        # The logic takes client messages in order: once it answers the debug
        # switch with the block states, the update is in place.
        self.panel.send(MSG_DBG_ENABLE)
        self.assertTrue(wait_block_state(self.panel, 1), self.log())
        write(self.panel, IN_B, 0)
        self.assertTrue(wait_result(self.panel, RESULT, 0.0), self.log())
        write(self.panel, IN_B, 1)
        self.assertTrue(wait_result(self.panel, RESULT, 10.0), self.log())

        # The file now holds an OR gate and the sum again; the change check
        # rebuilds the graph from it.
        path = os.path.join(self.base, "config_default", "quorvan_logic_gui.ini")
        qs.write(path, logic_file(1))
        qs.touch_later(path, 10)
        self.assertTrue(self.server.wait_for("quorvan_logic_gui.ini changed, reloading...", 20), self.log())
        self.assertTrue(self.server.wait_for("LOGIC_GUI::open", 10, times=2), self.log())
        write(self.panel, IN_A, 0)
        write(self.panel, IN_B, 0)
        self.assertTrue(wait_result(self.panel, RESULT, 10.0), self.log())
        write(self.panel, IN_B, 1)  # the AND would stay off
        self.assertTrue(wait_result(self.panel, RESULT, 11.0), self.log())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
