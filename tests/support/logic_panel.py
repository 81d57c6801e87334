"""A logic graph in the real quorvan4 and panels that drive it, for the
end-to-end tests of logic blocks.

A test case names its unit file and logic file (UNITS, LOGIC) and the binary
(BINARY); every test then starts the server on them in a fresh base
directory and connects PANELS panels (panel_case.PanelServerCase). write_float() is a panel's write of a float, logic_value()
reads a write of the logic back from a panel's message 1, wait_values()
waits until a panel has seen the logic write each of a set of values, and
unit_file() writes a unit file from (name, EIS type, address) rows.
WatchedLogicCase adds a second panel, self.watcher, that only listens.
"""
import struct

import msgids
import panel_case
from origin_ids import FROM_LOGIC, FROM_QVN

CMD_WRITE = 2


def write_float(panel, dst, value):
    """A panel's write of an IEEE float (EIS 9)."""
    data = struct.pack(">f", value) + bytes(10)
    panel.send(msgids.NetVar, bytes([1, 1, 1, 9]) + bytes(dst) + bytes([FROM_QVN, CMD_WRITE, 5]) + data)


def logic_value(payload, dst):
    """The value of a logic write to dst in a message-1 payload, else None:
    a float for EIS 9, the first data byte for the others."""
    if len(payload) != 24 or tuple(payload[4:7]) != dst or payload[7] != FROM_LOGIC or payload[8] != CMD_WRITE:
        return None
    return struct.unpack(">f", payload[10:14])[0] if payload[3] == 9 else payload[10]


def unit_file(units):
    """The text of a unit file for (name, eis, (main, middle, sub)) rows."""
    return "".join("[%s]\nEis_Typ=%d\nAddr_Write=%d:%d:%d\n\n" % ((name, eis) + addr)
                   for name, eis, addr in units)


def wait_values(panel, expected, timeout=15):
    """Waits until the logic has written each {dst: value} once, in any order."""
    left = dict(expected)

    def match(typ, payload):
        for dst, value in list(left.items()):
            if typ == msgids.NetVar and logic_value(payload, dst) == value:
                del left[dst]
        return not left
    return panel.wait_match(match, timeout)


class LogicServerCase(panel_case.PanelServerCase):
    """A panel case whose files are a unit file and a logic file."""
    UNITS = ""
    LOGIC = ""

    def files(self):
        return {
            "config_default/quorvan_eib_units.ini": self.UNITS,
            "config_default/quorvan_logic_gui.ini": self.LOGIC,
        }


class WatchedLogicCase(LogicServerCase):
    """A logic case with two panels: self.panel writes, self.watcher sees."""
    PANELS = 2

    def setUp(self):
        super().setUp()
        self.watcher = self.panels[1]
