"""End-to-end: the real quorvan4 driving PLC-BUS modules through a simulated
interface on a pseudo-terminal (plc_bus_sim.py).

A panel's value writes become on, off, dim (with its timed fade stop) and
preset dim frames, a read asks the module for its state, and the module's
state reply reaches the panels as a telegram; raw commands need a log-in;
a line that hangs up is opened again and polled.
"""
import os
import shutil
import struct
import tempfile
import time
import unittest

import panel_case
import plc_bus_sim as sim
import quorvan_server as qs
import qvclient as qv

ARGS, REST = qs.parse_args()
RELEASE = qs.release_level(ARGS.build)
LOGGING = "[Logging]\nPlcBus=1\n"
UNITS = ("[Lamp]\nEis_Typ=1\nAddr_Write=1:2:3\n\n[Dimmer]\nEis_Typ=1\nAddr_Write=1:2:4\n\n"
         "[Preset]\nEis_Typ=14\nAddr_Write=1:2:5\n\n[LampLevel]\nEis_Typ=14\nAddr_Write=1:2:6\n")
USER, LAMP, DIMMER, PRESET = 0x11, 0x23, 0x24, 0x25
TELEGRAM, PLCBUS_CMD = 1, 220


def plc_ini(link):
    units = [  # cmd, room, unit, typ_actor, value, unit name
        (255, 2, 3, 0, 0, "Lamp"),
        (252, 2, 4, 2, 2, "Dimmer"),
        (254, 2, 5, 0, 33, "Preset"),
        (20, 2, 3, 0, 0, "LampLevel"),  # the lamp's level; writes send nothing
    ]
    text = "[Global]\nm_use_it=1\nm_comm_port=%s\nm_sleeptime=50\n" % link
    for i, (cmd, room, unit, typ, value, name) in enumerate(units):
        text += ("[unit_%d]\ncmd=%d\nuser_code=%d\nroom_code=%d\nunit_code=%d\ntyp_actor=%d\nvalue=%d\neib_unit=%s\n"
                 % (i, cmd, USER, room, unit, typ, value, name))
    return text


class PlcBus(panel_case.PanelCase):
    BINARY = ARGS.binary
    STARTED = "PLC_BUS::thread_serial_read - enter"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qv_plc_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.link = os.path.join(self.tmp, "ttyPLC")
        self.line = sim.PlcBusSim(self.link, [(USER, LAMP), (USER, DIMMER), (USER, PRESET)])
        self.addCleanup(self.line.close)
        self.start_server({
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_daemon.ini": LOGGING,
            "config_default/quorvan_plc_bus.ini": plc_ini(self.link),
        })

    def wait_frame(self, f, timeout=10, times=1):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.line.frames_copy().count(f) >= times:
                return True
            time.sleep(0.02)
        return False

    def telegram(self, client, dst, timeout=10):
        """The next telegram to dst: (command, first data byte)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            typ, payload = client.recv(max(0.05, end - time.monotonic()))
            if typ == TELEGRAM and len(payload) == 24 and tuple(payload[4:7]) == dst:
                return payload[8], payload[10]
        return None

    def test_start_poll_writes_fade_and_preset(self):
        # The opening asks every unit for its state.
        for home in (LAMP, DIMMER, PRESET):
            self.assertTrue(self.wait_frame(sim.frame(USER, home, 0x0F)), self.log())
        client = self.connect_panel()
        client.send(TELEGRAM, qv.netvar((1, 2, 3), 1))
        self.assertTrue(self.wait_frame(sim.frame(USER, LAMP, 0x22, 100)), self.log())
        client.send(TELEGRAM, qv.netvar((1, 2, 3), 0))
        self.assertTrue(self.wait_frame(sim.frame(USER, LAMP, 0x23, 0)), self.log())
        client.send(TELEGRAM, qv.netvar((1, 2, 5), 0x80, eis=14))
        self.assertTrue(self.wait_frame(sim.frame(USER, PRESET, 0x2C, 0x80, 33)), self.log())
        # Dim at the unit's rate, and 2 s later the fade stop.
        client.send(TELEGRAM, qv.netvar((1, 2, 4), 1))
        self.assertTrue(self.wait_frame(sim.frame(USER, DIMMER, 0x24, 2)), self.log())
        dim_at = time.monotonic()
        self.assertTrue(self.wait_frame(sim.frame(USER, DIMMER, 0x2B)), self.log())
        self.assertGreater(time.monotonic() - dim_at, 0.8)
        # LampLevel sends nothing.
        count = len(self.line.frames_copy())
        client.send(TELEGRAM, qv.netvar((1, 2, 6), 7, eis=14))
        client.send(TELEGRAM, qv.netvar((1, 2, 5), 0x40, eis=14))
        self.assertTrue(self.wait_frame(sim.frame(USER, PRESET, 0x2C, 0x40, 33)), self.log())
        self.assertEqual(len(self.line.frames_copy()), count + 1)

    def test_state_replies_reach_the_panels(self):
        client = self.connect_panel()
        self.line.inject(sim.frame(USER, PRESET, 0x3D, 40))
        self.assertEqual(self.telegram(client, (1, 2, 5)), (2 if RELEASE == 5308 else 1, 40), self.log())
        # A read asks the lamp; its answer (on at 100 after the write) sets both of its units.
        client.send(TELEGRAM, qv.netvar((1, 2, 3), 1))
        self.assertTrue(self.wait_frame(sim.frame(USER, LAMP, 0x22, 100)), self.log())
        client.send(TELEGRAM, qv.netvar((1, 2, 3), 0, cmd=0))
        self.assertTrue(self.wait_frame(sim.frame(USER, LAMP, 0x0F), times=2), self.log())
        self.assertEqual(self.telegram(client, (1, 2, 6))[1], 100, self.log())
        # Noise is logged and flushed; the line goes on.
        self.line.inject(b"\x55\x55\x55")
        self.assertTrue(self.server.wait_for("PLC_BUS::error startbyte 55 != 0x02", 10), self.log())

    def test_raw_commands_need_a_log_in(self):
        payload = struct.pack("<7i", USER, PRESET, 12, 0, 55, 0, 1)
        stranger = self.connect_panel(login=False)
        stranger.send(PLCBUS_CMD, payload)
        self.assertTrue(self.server.wait_for("before log-in refused", 10), self.log())
        client = self.connect_panel()
        client.send(PLCBUS_CMD, payload[:4])
        client.send(PLCBUS_CMD, payload)
        self.assertTrue(self.wait_frame(sim.frame(USER, PRESET, 0x2C, 55)), self.log())
        self.assertEqual(self.line.frames_copy().count(sim.frame(USER, PRESET, 0x2C, 55)), 1)

    def test_a_hung_up_line_is_opened_again(self):
        self.assertTrue(self.wait_frame(sim.frame(USER, PRESET, 0x0F)), self.log())
        self.line.reopen()
        self.assertTrue(self.server.wait_for("PLC_BUS::thread_serial_read - enter", 30, times=2), self.log())
        self.assertTrue(self.wait_frame(sim.frame(USER, PRESET, 0x0F), times=2), self.log())
        out = self.server.output()
        enters = [i for i, l in enumerate(out) if "thread_serial_read - enter" in l]
        leaves = [i for i, l in enumerate(out) if "thread_serial_read - leave" in l]
        self.assertTrue(leaves and leaves[0] < enters[1], "the old reader ended before the new one started")
        client = self.connect_panel()
        client.send(TELEGRAM, qv.netvar((1, 2, 3), 1))
        self.assertTrue(self.wait_frame(sim.frame(USER, LAMP, 0x22, 100)), self.log())


if __name__ == "__main__":
    unittest.main(argv=[__file__] + REST)
