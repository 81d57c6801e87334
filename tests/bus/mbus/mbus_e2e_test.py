"""End-to-end: the real quorvan4 as M-Bus master of simulated meters.

A heat, a water, an electricity and a gas meter answer on a pseudo-terminal
(mbus_meter_sim.py). One full cycle reads every meter and publishes its
records' values to the panels; a logged-in panel runs the meter commands
210 to 214 (a panel that has not logged in is refused); damaged, misfit and
missing replies are logged and the server goes on reading.
"""
import os
import shutil
import struct
import tempfile
import time
import unittest

import mbus_meter_sim as sim
import panel_case
import quorvan_server as qs

ARGS, REST = qs.parse_args()
LOGGING = "[Logging]\nLogMbus=1\n"
TELEGRAM, RX_TRACE, TX_TRACE = 1, 201, 202
REQUEST_DATA, INIT_BAUDRATE, SET_NODE_ADDR, INIT_NODE, INI_CHANGED, INIT_NODE_OK = 210, 211, 212, 213, 214, 215
METERS = {1: "heat", 2: "water", 3: "electricity", 4: "gas"}

# unit name: (EIS type, sub-group of 3/0/x, meter address, record number)
UNITS = {
    "HeatEnergy": (11, 1, 1, 1),
    "HeatDate": (9, 2, 1, 5),
    "FlowTemp": (9, 3, 1, 3),
    "WaterVolume": (11, 4, 2, 0),
    "WaterStorage": (9, 5, 2, 2),
    "Power": (9, 6, 3, 1),
    "Voltage": (9, 7, 3, 2),
    "GasFlow": (9, 8, 4, 1),
    "GasDate": (9, 9, 4, 2),
    "Battery": (9, 10, 4, 3),
}


def expected_value(name):
    _, _, address, record = UNITS[name]
    return sim.RECORDS[METERS[address]][record][1]


def units_ini():
    return "".join("[%s]\nEis_Typ=%d\nAddr_Write=3:0:%d\n\n" % (n, eis, sub) for n, (eis, sub, _, _) in UNITS.items())


def mbus_ini(link, interval, ids=None):
    """ids: the primary address configured for each meter of METERS."""
    ids = ids or {a: a for a in METERS}
    text = "[Global]\nm_fuse_it=1\nm_comm_port=%s\nm_intervall=%d\n" % (link, interval)
    for i, address in enumerate(sorted(METERS)):
        text += "[Unit_%d]\nId=%d\nName=%s\n" % (i, ids[address], METERS[address])
        j = 0
        for name, (_, _, meter, record) in UNITS.items():
            if meter == address:
                text += "Mbus_Num_Value_%d=%d\nMbus_Eib_Unit_%d=%s\n" % (j, record, j, name)
                j += 1
    return text


def decode(record):
    """(sub-group, value) of a telegram on 3/0/x."""
    eis, dst, data = record[3], record[4:7], record[10:24]
    if eis == 11:
        value = struct.unpack(">I", data[:4])[0]
    elif eis == 9:
        value = struct.unpack(">f", data[:4])[0]
    else:
        value = data[0]
    return (dst[0], dst[1], dst[2]), value


def trace_text(payload):
    assert len(payload) == 2048
    return payload.split(b"\0", 1)[0].decode("ascii")


class MbusCase(panel_case.PanelCase):
    BINARY = ARGS.binary
    STARTED = "MBUSD::open"
    INTERVAL = 3600

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qv_mbus_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.link = os.path.join(self.tmp, "ttyMBUS")
        self.meters = sim.MbusMeterSim(self.link, METERS)
        self.addCleanup(self.meters.close)
        self.start_server({
            "config_default/quorvan_eib_units.ini": units_ini(),
            "config_default/quorvan_daemon.ini": LOGGING,
            "config_default/quorvan_mbus.ini": mbus_ini(self.link, self.INTERVAL),
        })

    def wait_request(self, frame, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if frame in self.meters.requests_copy():
                return True
            time.sleep(0.05)
        return False

    def values(self, client, names, timeout=30, traces=None, done=None):
        """Reads messages until every named unit has arrived (and done(),
        if given, holds); their values. Traces are collected into `traces`."""
        want = {(3, 0, UNITS[n][1]): n for n in names}
        got = {}
        end = time.monotonic() + timeout
        while (set(got) != set(want.values()) or (done and not done())) and time.monotonic() < end:
            try:
                typ, payload = client.recv(max(0.05, end - time.monotonic()))
            except OSError:
                break
            if typ == TELEGRAM and len(payload) == 24:
                dst, value = decode(payload)
                if dst in want:
                    got[want[dst]] = value
            elif traces is not None and typ in traces:
                traces[typ].add(trace_text(payload))
        return got


class FullCycle(MbusCase):
    INTERVAL = 1

    def test_every_meter_is_read_and_its_values_published(self):
        client = self.connect_panel()
        # Every frame each way reaches the panels as text, too.
        traces = {RX_TRACE: set(), TX_TRACE: set()}
        want_tx = {sim.text_form(sim.short_frame(0x7B, a)) for a in METERS}
        want_rx = {sim.text_form(sim.reply_frame(kind, a)) for a, kind in METERS.items()}
        got = self.values(client, UNITS, traces=traces,
                          done=lambda: want_tx <= traces[TX_TRACE] and want_rx <= traces[RX_TRACE])
        self.assertEqual(set(got), set(UNITS), self.log())
        for name, value in got.items():
            self.assertAlmostEqual(value, expected_value(name), places=3, msg=name)
        self.assertLessEqual(want_tx, traces[TX_TRACE])
        self.assertLessEqual(want_rx, traces[RX_TRACE])
        for address in METERS:
            self.assertIn(sim.short_frame(0x7B, address), self.meters.requests_copy())
        self.assertTrue(self.server.wait_for(
            "MBUSD::record 1: Instantaneous value, storage 0, Energy (10^3 Wh): 1234", 5), self.log())


class PanelCommands(MbusCase):
    def test_commands_need_a_log_in(self):
        stranger = self.connect_panel(login=False)
        stranger.send(REQUEST_DATA, bytes([0, 0, 0, 0]))
        stranger.send(INIT_NODE, bytes([0, 0, 0, 0]))
        self.assertTrue(self.server.wait_for("before log-in refused", 10), self.log())
        self.assertTrue(stranger.expect_none(INIT_NODE_OK, 1.5))
        self.assertEqual(self.meters.requests_copy(), [])

    def test_request_baudrate_address_init_and_reload(self):
        client = self.connect_panel()
        # 210: code 0 reads with REQ_UD2 at once and publishes.
        client.send(REQUEST_DATA, bytes([0, 0, 0, 0]))
        self.assertTrue(self.wait_request(sim.short_frame(0x7B, 1)), self.log())
        got = self.values(client, ["HeatEnergy", "FlowTemp", "HeatDate"])
        self.assertEqual(got.get("HeatEnergy"), 1234, self.log())
        self.assertEqual(got.get("HeatDate"), 2024)
        # Another code is kept for that meter.
        client.send(REQUEST_DATA, bytes([1, 0x5B, 0, 0]))
        self.assertTrue(self.wait_request(sim.short_frame(0x5B, 2)), self.log())
        # 211: the code as C field of a short frame.
        client.send(INIT_BAUDRATE, bytes([2, 0xBD, 0, 0]))
        self.assertTrue(self.wait_request(sim.short_frame(0xBD, 3)), self.log())
        self.assertTrue(self.server.wait_for("MBUSD::init baudrate: 3 - ", 10))
        # 212: meter 0 from address 1 to 9.
        client.send(SET_NODE_ADDR, bytes([0, 1, 9, 0]))
        set_address = bytes([0x68, 0x06, 0x06, 0x68, 0x53, 0x01, 0x51, 0x01, 0x7A, 0x09, 0x29, 0x16])
        self.assertTrue(self.wait_request(set_address), self.log())
        # 213: SND_NKE, then 215 to the sender; also for a meter that does not exist.
        client.send(INIT_NODE, bytes([3, 0, 0, 0]))
        client.wait_for(INIT_NODE_OK, 15)
        self.assertIn(sim.short_frame(0x40, 4), self.meters.requests_copy())
        before = len(self.meters.requests_copy())
        client.send(INIT_NODE, bytes([7, 0, 0, 0]))
        client.wait_for(INIT_NODE_OK, 15)
        self.assertEqual(len(self.meters.requests_copy()), before)
        # 214: the file now names the meter at its new address.
        qs.write(os.path.join(self.base, "config_default/quorvan_mbus.ini"),
                 mbus_ini(self.link, self.INTERVAL, {1: 9, 2: 2, 3: 3, 4: 4}))
        client.send(INI_CHANGED)
        self.assertTrue(self.server.wait_for("MBUSD::open", 20, times=2), self.log())
        client.send(REQUEST_DATA, bytes([0, 0, 0, 0]))
        self.assertTrue(self.wait_request(sim.short_frame(0x7B, 9)), self.log())
        self.assertEqual(self.values(client, ["HeatEnergy"]).get("HeatEnergy"), 1234, self.log())


class BadReplies(MbusCase):
    INTERVAL = 1

    def test_damaged_and_missing_replies_are_logged_and_reading_goes_on(self):
        for address, mode in ((1, "bad-checksum"), (2, "silent"), (3, "length-mismatch"), (4, "short-l")):
            self.meters.set_mode(address, mode)
        for line in ("MBUSD::error from_message, checksum_calc: 0x", "MBUSD::error no answer from meter: 2",
                     "MBUSD::error read, l1: ", "MBUSD::error from_message, impossible length L: 2"):
            self.assertTrue(self.server.wait_for(line, 30), line + "\n" + self.log())
        client = self.connect_panel()
        for address in METERS:
            self.meters.set_mode(address, None)
        got = self.values(client, ["HeatEnergy", "Voltage"])
        self.assertEqual(got.get("HeatEnergy"), 1234, self.log())
        self.assertEqual(got.get("Voltage"), 230.5)


if __name__ == "__main__":
    unittest.main(argv=[__file__] + REST)
