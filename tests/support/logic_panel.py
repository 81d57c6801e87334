"""A logic graph in the real quorvan4 and panels that drive it, for the
end-to-end tests of logic blocks.

A test case names its unit file and logic file (UNITS, LOGIC) and the binary
(BINARY); every test then starts the server on them in a fresh base
directory and connects PANELS panels (self.panels, the first also as
self.panel). write_float() is a panel's write of a float, logic_value()
reads a write of the logic back from a panel's message 1.
"""
import struct
import unittest

import quorvan_server as qs
import qvclient as qv

MSG_NETVAR = 1
CMD_WRITE = 2
FROM_QVN = 10
FROM_LOGIC = 13
STARTED = "SCRIPT::open"  # the script daemon starts last


def write_float(panel, dst, value):
    """A panel's write of an IEEE float (EIS 9)."""
    data = struct.pack(">f", value) + bytes(10)
    panel.send(MSG_NETVAR, bytes([1, 1, 1, 9]) + bytes(dst) + bytes([FROM_QVN, CMD_WRITE, 5]) + data)


def logic_value(payload, dst):
    """The value of a logic write to dst in a message-1 payload, else None:
    a float for EIS 9, the first data byte for the others."""
    if len(payload) != 24 or tuple(payload[4:7]) != dst or payload[7] != FROM_LOGIC or payload[8] != CMD_WRITE:
        return None
    return struct.unpack(">f", payload[10:14])[0] if payload[3] == 9 else payload[10]


class LogicServerCase(unittest.TestCase):
    BINARY = None
    UNITS = ""
    LOGIC = ""
    PANELS = 1

    def setUp(self):
        self.base = qs.make_base_dir({
            "config_default/quorvan_eib_units.ini": self.UNITS,
            "config_default/quorvan_logic_gui.ini": self.LOGIC,
        })
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(self.BINARY, self.base, ["-d", "-port", str(self.port)]).start()
        self.panels = []
        self.assertTrue(self.server.wait_for(STARTED, 30), self.log())
        self.panels = [qv.connect(self.port) for _ in range(self.PANELS)]
        self.panel = self.panels[0]

    def tearDown(self):
        for panel in self.panels:
            panel.close()
        self.server.stop()
        qs.remove_base_dir(self.base)

    def log(self):
        return "\n".join(self.server.output())
