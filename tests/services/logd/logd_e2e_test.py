"""End-to-end: the telegram logger in the real quorvan4.

A record file in the import folder reaches "quorvan.db" at start; a panel
asks for the log information, runs refused and allowed free SQL, writes a
value that the logger records once its start delay (10 s) has run out, and
transfers the table. The sqlite3 shell looks into the database.
"""
import os
import struct
import subprocess
import time
import unittest

import quorvan_server as qs
import qvclient as qv

ARGS, REST = qs.parse_args()
UNITS = "[Temp]\nEis_Typ=9\nAddr_Write=1:2:1\n"
LOGGING = ("[Global]\nImport_OK=1\nMaxInternalLog=0\n\n"
           "[LogChannel_0]\nUseIt=1\nm_eib_unit=Temp\nm_aktiv=1\nm_changes_only=1\n")


def record(dst, eis, cmd, value, time_s):
    return bytes([1, 1, 1]) + bytes(dst) + bytes([eis, cmd]) + struct.pack("<dq", value, time_s)



def until(panel, last_type, types, timeout=20):
    """The messages of the given types up to and including last_type."""
    deadline = time.monotonic() + timeout
    got = []
    while True:
        typ, payload = panel.recv(max(0.01, deadline - time.monotonic()))
        if typ in types or typ == last_type:
            got.append((typ, payload))
        if typ == last_type:
            return got


def text(payload):
    return payload.split(b"\0", 1)[0].decode()


class LogdEndToEnd(unittest.TestCase):
    def setUp(self):
        self.base = qs.make_base_dir({"config_default/quorvan_eib_units.ini": UNITS,
                                      "config_default/quorvan_logging.ini": LOGGING})
        self.config = os.path.join(self.base, "config_default")
        os.makedirs(os.path.join(self.config, "import_log"))
        now = int(time.time())
        with open(os.path.join(self.config, "import_log", "old.bin"), "wb") as f:
            f.write(record([3, 4, 5], 9, 2, 50.0, 1000) + record([3, 4, 5], 9, 2, 51.0, now + 3600))
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-port", str(self.port)]).start()
        self.panel = None

    def tearDown(self):
        if self.panel:
            self.panel.close()
        self.server.stop()
        qs.remove_base_dir(self.base)

    def sqlite(self, sql):
        db = os.path.join(self.config, "quorvan.db")
        # The server may hold the database for a write just then: wait for it.
        return subprocess.run(["sqlite3", "-cmd", ".timeout 20000", db, sql], check=True, capture_output=True,
                              text=True).stdout.split()

    def test_import_queries_recording_and_transfer(self):
        out = lambda: "\n".join(self.server.output())
        self.assertTrue(self.server.wait_for("LOGD::finished import databse, 1 records", 30), out())
        self.assertTrue(self.server.wait_for("SCRIPT::open", 30), out())
        self.assertEqual(self.sqlite("select date_unix||'|'||dst_addr_str||'|'||value from knx_v2"),
                         ["1000|3/4/5|50.0"])
        self.assertFalse(os.path.exists(os.path.join(self.config, "import_log", "old.bin")))

        self.panel = qv.connect(self.port).served()
        self.panel.send(30)
        (typ, info), = until(self.panel, 31, [])
        self.assertEqual(struct.unpack("<ii", info[:8])[0], 1)
        self.assertEqual(len(info), 32)

        for sql in ["attach 'stolen.db' as s", "drop table knx_v2"]:
            self.panel.send(390, sql.encode() + b"\0")
            lines = [text(p) for _, p in until(self.panel, 341, [340], timeout=20)]
            self.assertEqual(lines, ["execute sql: " + sql], out())
            (typ, status), = until(self.panel, 341, [340])
            self.assertEqual(text(status), "error execute sql command")
        self.assertFalse(os.path.exists(os.path.join(self.base, "stolen.db")))
        self.assertEqual(self.sqlite("select count(*) from knx_v2"), ["1"])

        # The logger records only after its start delay.
        self.assertTrue(self.server.wait_for("LOGD::Logger activated", 30), out())
        value = struct.pack(">f", 21.5) + bytes(10)
        netvar = bytes([1, 1, 50, 9, 1, 2, 1, 10, 2, 5]) + value
        self.panel.send(1, netvar)
        deadline = time.monotonic() + 20
        records = []
        while time.monotonic() < deadline:
            self.panel.send(38, struct.pack("<qq", 0, 0))
            got = until(self.panel, 36, [34, 39])
            self.assertEqual(got[0][0], 34)
            records = [r for typ, p in got if typ == 39 for r in (p[i:i + 24] for i in range(0, len(p), 24))]
            if len(records) == 2:
                break
            time.sleep(0.2)  # the worker has not taken the telegram yet
        self.assertEqual(len(records), 2, out())
        src, dst, eis, cmd, val, when = struct.unpack("<3s3sBBdq", records[1])
        self.assertEqual((list(src), list(dst), eis, cmd, val), ([1, 1, 50], [1, 2, 1], 9, 2, 21.5))
        self.assertLess(abs(when - time.time()), 60)
        self.assertEqual(self.sqlite("select src_addr_str||' '||value from knx_v2 order by id desc limit 1"),
                         ["1.1.50", "21.5"])


if __name__ == "__main__":
    unittest.main(argv=["logd_e2e_test"] + REST)
