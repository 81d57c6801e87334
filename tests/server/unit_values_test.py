"""End-to-end: the values a panel writes into the unit table survive a stop
and every re-initialisation of the real quorvan4.

One table: a stop (SIGTERM, then a new start), a panel's re-initialisation
(message 500) and a changed unit file, each with an internal unit and a bus
unit (KNX is off, the table keeps the value all the same). The changed unit
file also gives one unit another type: that unit must start from 0, not
from the number its old type held. Last, a stop while the configuration
directory is full (a tmpfs in a mount namespace of the server's own, root
only): the values cannot be saved, and the exit status says so.
"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv

ARGS, REST = qs.parse_args()

INTERNAL = (16, 0, 1)
BUS = (1, 0, 1)
RETYPED = (1, 0, 2)
UNITS = ("[Setpoint]\nEis_Typ=9\nAddr_Write=16:0:1\n\n[Mode]\nEis_Typ=9\nAddr_Write=1:0:1\n\n"
         "[Level]\nEis_Typ=9\nAddr_Write=1:0:2\n")
# Level becomes a switch; a new unit comes.
NEW_UNITS = ("[Setpoint]\nEis_Typ=9\nAddr_Write=16:0:1\n\n[Mode]\nEis_Typ=9\nAddr_Write=1:0:1\n\n"
             "[Level]\nEis_Typ=1\nAddr_Write=1:0:2\n\n[Extra]\nEis_Typ=9\nAddr_Write=1:0:3\n")
UNITS_PATH = os.path.join("config_default", "quorvan_eib_units.ini")
VALUES_SAVED = "saving debid values..."
STATUS = "Update status intern: Ja"  # the end of every re-initialisation


def values(panel):
    """{address: value} of every unit, as a panel's update request (message
    2) gives them: floats for EIS 9, the switch byte otherwise."""
    panel.send(msgids.ReqEibUpdate)
    out = {}
    while True:
        typ, payload = panel.recv()
        if typ == msgids.ReqEibUpdate_Ok:
            return out
        if typ == msgids.NetVar and len(payload) == 24:
            dst = tuple(payload[4:7])
            out[dst] = struct.unpack(">f", payload[10:14])[0] if payload[3] == 9 else payload[10]


class UnitValues(unittest.TestCase):
    def setUp(self):
        self.base = qs.make_base_dir({UNITS_PATH: UNITS})
        self.server = None
        self.panel = None

    def tearDown(self):
        if self.panel:
            self.panel.close()
        if self.server:
            self.server.stop()
        qs.remove_base_dir(self.base)

    def start(self):
        self.port = qs.free_port()  # 5.308 binds the client port without address reuse
        self.server = qs.start_server(ARGS.binary, self.base, ["-d", "-port", str(self.port)], port=self.port)
        self.panel = qv.connect(self.port).served()

    def write(self, dst, value, eis=9):
        self.panel.send(msgids.NetVar, qv.netvar_value(dst, value, eis))

    def stop_and_start(self):
        self.panel.close()
        self.server.signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(30), 0, self.server.tail())
        self.assertEqual(self.server.count(VALUES_SAVED), 1, self.server.tail())
        self.start()

    def reinit(self):
        self.panel.send(msgids.Req_Reinit)
        self.assertTrue(self.server.wait_for(STATUS, 60, times=2), self.server.tail())

    def changed_unit_file(self):
        qs.write(os.path.join(self.base, UNITS_PATH), NEW_UNITS)
        qs.touch_later(os.path.join(self.base, UNITS_PATH), 10)
        self.assertTrue(self.server.wait_for("quorvan_eib_units.ini changed, reloading...", 30), self.server.tail())
        self.assertTrue(self.server.wait_for(STATUS, 60, times=2), self.server.tail())

    def test_values_survive_a_stop_and_every_reinitialisation(self):
        cases = [("SIGTERM", self.stop_and_start, 111, 222),
                 ("message 500", self.reinit, 333, 444),
                 ("changed unit file", self.changed_unit_file, 555, 666)]
        for name, trigger, internal, bus in cases:
            with self.subTest(name):
                qs.write(os.path.join(self.base, UNITS_PATH), UNITS)
                self.start()
                self.write(INTERNAL, internal)
                self.write(BUS, bus)
                self.write(RETYPED, 77)
                self.assertEqual(values(self.panel), {INTERNAL: internal, BUS: bus, RETYPED: 77})
                trigger()
                got = values(self.panel)
                self.assertEqual((got[INTERNAL], got[BUS]), (internal, bus), self.server.tail())
                # Unchanged, or a switch now: never the float it was.
                self.assertEqual(got[RETYPED], 0 if name == "changed unit file" else 77)
                self.panel.close()
                self.panel = None
                self.server.stop()

    def test_a_stop_on_a_full_disk_says_the_values_are_lost(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare for a private mount namespace")
        config = os.path.join(self.base, "config_default")
        staged = os.path.join(self.base, "staged")
        os.rename(config, staged)
        os.mkdir(config)
        self.port = qs.free_port()
        # The server in a mount namespace of its own, its configuration
        # directory a tmpfs that only it sees; this test reaches it through
        # /proc/<pid>/root.
        script = ('mount -t tmpfs -o size=256k qv_values "$1" && cp -a "$2"/. "$1"/ && shift 2 && exec "$@"')
        self.server = qs.QuorvanServer("unshare", self.base, [
            "-m", "--propagation", "private", "sh", "-c", script, "sh", config, staged, ARGS.binary,
            "-d", "-port", str(self.port)]).start()
        self.server.wait_ready(port=self.port)
        self.panel = qv.connect(self.port).served()
        self.write(INTERNAL, 12)
        self.assertEqual(values(self.panel)[INTERNAL], 12)
        inside = "/proc/%d/root%s" % (self.server.proc.pid, config)
        qs.fill_disk(os.path.join(inside, ".filler"))
        self.server.signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(30), 1, self.server.tail())
        self.assertEqual(self.server.count("quorvan_debit_values.ini not saved: No space left on device"), 1,
                         self.server.tail())
        self.assertEqual(self.server.count("main - shutdown: unit values not saved, exit status 1"), 1)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
