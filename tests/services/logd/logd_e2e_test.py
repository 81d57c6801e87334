"""End-to-end: the telegram logger in the real quorvan4.

A record file in the import folder reaches "quorvan.db" at start; a panel
asks for the log information, runs refused and allowed free SQL, writes a
value that the logger records once its start delay (10 s) has run out, and
transfers the table. The sqlite3 shell looks into the database.

Across a re-initialisation and the logger's own restart: a panel writing a
rising value every 20 ms has every write the server took in the table.

The stop: a database of an older version (rollback journal, no index) is
brought up to date at start; a sqlite3 shell holding a read transaction
does not keep a SIGTERM from writing the queued record, and one holding the
write lock makes the stop say how many records it lost and exit with 1.
"""
import os
import signal
import struct
import subprocess
import threading
import time
import unittest

import msgids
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


def netvar_21_5():
    """A panel's write of 21.5 (EIS 9) to 1/2/1, the logged unit."""
    return bytes([1, 1, 50, 9, 1, 2, 1, 10, 2, 5]) + struct.pack(">f", 21.5) + bytes(10)


def sqlite(db, sql):
    # The server may hold the database for a write just then: wait for it.
    return subprocess.run(["sqlite3", "-cmd", ".timeout 20000", db, sql], check=True, capture_output=True,
                          text=True).stdout.split()


class Shell:
    """A sqlite3 shell that keeps its session open between statements."""

    def __init__(self, db):
        self.proc = subprocess.Popen(["sqlite3", db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1)

    def ask(self, sql):
        """Runs statements whose last one prints one line, and returns it."""
        self.proc.stdin.write(sql + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(20)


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
        return sqlite(os.path.join(self.config, "quorvan.db"), sql)

    def test_import_queries_recording_and_transfer(self):
        out = lambda: "\n".join(self.server.output())
        self.assertTrue(self.server.wait_for("LOGD::finished import databse, 1 records", 30), out())
        self.assertTrue(self.server.wait_for("SCRIPT::open", 30), out())
        # The line comes before the commit, the file goes after it.
        rows = "select date_unix||'|'||dst_addr_str||'|'||value from knx_v2"
        self.assertEqual(qs.wait_until(lambda: self.sqlite(rows) == ["1000|3/4/5|50.0"]), True,
                         self.sqlite(rows))
        self.assertTrue(qs.wait_until(lambda: not os.path.exists(os.path.join(self.config, "import_log",
                                                                              "old.bin"))))

        self.panel = qv.connect(self.port).served()
        self.panel.send(msgids.ReqLogInfo)
        (typ, info), = until(self.panel, 31, [])
        self.assertEqual(struct.unpack("<ii", info[:8])[0], 1)
        self.assertEqual(len(info), 32)

        for sql in ["attach 'stolen.db' as s", "drop table knx_v2"]:
            self.panel.send(msgids.Log_Sql, sql.encode() + b"\0")
            lines = [text(p) for _, p in until(self.panel, 341, [340], timeout=20)]
            self.assertEqual(lines, ["execute sql: " + sql], out())
            (typ, status), = until(self.panel, 341, [340])
            self.assertEqual(text(status), "error execute sql command")
        self.assertFalse(os.path.exists(os.path.join(self.base, "stolen.db")))
        self.assertEqual(self.sqlite("select count(*) from knx_v2"), ["1"])
        # A reading statement runs on the database in write-ahead logging.
        self.panel.send(msgids.Log_Sql, b"select count(*), max(value) from knx_v2\0")
        until(self.panel, 341, [340])  # "execute sql: ..."
        got = until(self.panel, 341, [340])
        self.assertEqual([(typ, text(p)) for typ, p in got], [(340, "1\t50.0\t"), (341, "SQL finished")], out())

        # The logger records only after its start delay.
        self.assertTrue(self.server.wait_for("LOGD::Logger activated", 30), out())
        self.panel.send(msgids.NetVar, netvar_21_5())
        deadline = time.monotonic() + 20
        records = []
        while time.monotonic() < deadline:
            self.panel.send(msgids.Log_Transver, struct.pack("<qq", 0, 0))
            got = until(self.panel, 36, [34, 39])
            self.assertEqual(got[0][0], 34)
            records = [r for typ, p in got if typ == msgids.Log_Transver_Data
                       for r in (p[i:i + 24] for i in range(0, len(p), 24))]
            if len(records) == 2:
                break
            time.sleep(0.2)  # the worker has not taken the telegram yet
        self.assertEqual(len(records), 2, out())
        src, dst, eis, cmd, val, when = struct.unpack("<3s3sBBdq", records[1])
        self.assertEqual((list(src), list(dst), eis, cmd, val), ([1, 1, 50], [1, 2, 1], 9, 2, 21.5))
        self.assertLess(abs(when - time.time()), 60)
        self.assertEqual(self.sqlite("select src_addr_str||' '||value from knx_v2 order by id desc limit 1"),
                         ["1.1.50", "21.5"])


class Writer:
    """Writes the rising values 1, 2, 3, ... to the logged unit, one every
    pace seconds, on a thread of its own until stopped."""

    def __init__(self, panel, pace):
        self.panel = panel
        self.pace = pace
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        due = time.monotonic()
        while not self._stop.is_set():
            self.panel.send(msgids.NetVar, qv.netvar_value((1, 2, 1), self.sent + 1, 9))
            self.sent += 1
            due += self.pace
            self._stop.wait(max(0.0, due - time.monotonic()))  # the panel's pace

    def stop(self):
        self._stop.set()
        self._thread.join(10)
        return self.sent


class LogdAcrossRestarts(unittest.TestCase):
    def setUp(self):
        self.base = qs.make_base_dir({"config_default/quorvan_eib_units.ini": UNITS,
                                      "config_default/quorvan_logging.ini": LOGGING})
        self.config = os.path.join(self.base, "config_default")
        self.port = qs.free_port()
        self.server = qs.start_server(ARGS.binary, self.base, ["-port", str(self.port)], port=self.port)
        self.writer = self.panel = self.control = None

    def tearDown(self):
        if self.writer:
            self.writer.stop()
        for c in (self.panel, self.control):
            if c:
                c.close()
        self.server.stop()
        qs.remove_base_dir(self.base)

    def write_on_after(self, opens):
        """Until the logger has opened for the opens-th time and the writer
        has written 100 more (2 s) after it."""
        self.assertTrue(self.server.wait_for("LOGD::open", 60, times=opens), self.server.tail())
        after = self.writer.sent + 100
        self.assertTrue(qs.wait_until(lambda: self.writer.sent >= after, 30))

    def test_no_write_is_missing_after_a_reinitialisation_or_the_loggers_restart(self):
        self.assertTrue(self.server.wait_for("LOGD::Logger activated", 30), self.server.tail())
        self.panel = qv.connect(self.port).served()
        # The requests go on a connection of their own, which also sees the
        # panel's writes once the server has handed them to its modules.
        self.control = qv.connect(self.port).served()
        self.writer = Writer(self.panel, 0.02)

        self.control.send(msgids.Req_Reinit)
        self.write_on_after(2)
        qs.touch_later(os.path.join(self.config, "quorvan_logging.ini"))
        self.control.send(msgids.Check_Ini_Changes)
        self.write_on_after(3)

        last = self.writer.stop()
        self.writer = None
        self.assertTrue(self.control.wait_match(
            lambda typ, p: typ == msgids.NetVar and p[4:7] == bytes([1, 2, 1]) and
            struct.unpack(">f", p[10:14])[0] == last, 30))
        self.server.signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(60), 0, self.server.tail())
        self.assertEqual(sqlite(os.path.join(self.config, "quorvan.db"),
                                "select count(*), count(distinct value), max(value) from knx_v2"),
                         ["%d|%d|%d.0" % (last, last, last)], self.server.tail())


class LogdStop(unittest.TestCase):
    def setUp(self):
        self.base = qs.make_base_dir({"config_default/quorvan_eib_units.ini": UNITS,
                                      "config_default/quorvan_logging.ini": LOGGING})
        self.db = os.path.join(self.base, "config_default", "quorvan.db")
        # A database of an older version: rollback journal, no index.
        sqlite(self.db, "create table knx_v2(id integer primary key asc, date_unix integer, date_str text(24), "
                        "src_addr_str text(12), dst_addr_str text(12), eis_typ integer, cmd integer, value real);"
                        "insert into knx_v2(date_unix, value) values (1000, 4.0);")
        self.server = self.panel = self.shell = None

    def tearDown(self):
        for c in (self.panel, self.shell):
            if c:
                c.close()
        if self.server:
            self.server.stop()
        qs.remove_base_dir(self.base)

    def run_until_recorded(self):
        """A server that has taken the panel's 21.5 into its record queue."""
        # A port of its own: the last run's may still be held by its closed connections.
        self.port = qs.free_port()
        self.server = qs.start_server(ARGS.binary, self.base, ["-port", str(self.port)], port=self.port)
        self.assertTrue(self.server.wait_for("LOGD::Logger activated", 30), self.server.tail())
        self.panel = qv.connect(self.port).served()
        watcher = qv.connect(self.port).served()
        self.panel.send(msgids.NetVar, netvar_21_5())
        # The server hands a panel's write to every module before it sends
        # it on to the other panels: the logger has it once they have it.
        try:
            self.assertTrue(watcher.wait_match(lambda typ, p: typ == msgids.NetVar and p[4:7] == bytes([1, 2, 1]), 20))
        finally:
            watcher.close()

    def stop(self):
        self.server.signal(signal.SIGTERM)
        code = self.server.wait_exit(60)
        self.panel.close()
        self.panel = None
        return code

    def test_readers_never_cost_a_record_and_a_lost_one_is_reported(self):
        self.run_until_recorded()
        self.assertEqual(sqlite(self.db, "pragma journal_mode"), ["wal"])
        self.assertEqual(sqlite(self.db, "select name from sqlite_master where type = 'index'"),
                         ["knx_v2_date_unix"])

        # A reader's transaction holds its snapshot through the stop.
        self.shell = Shell(self.db)
        self.assertEqual(self.shell.ask("BEGIN; SELECT count(*) FROM knx_v2;"), "1")
        self.assertEqual(self.stop(), 0, self.server.tail())
        self.assertEqual(self.server.count("LOGD::write records to database finished, 1 records"), 1,
                         self.server.tail())
        self.assertEqual(self.shell.ask("SELECT count(*) FROM knx_v2;"), "1")
        self.assertEqual(self.shell.ask("COMMIT; SELECT group_concat(value, ' ') FROM knx_v2;"), "4.0 21.5")
        self.shell.close()
        self.shell = None

        # A writer that holds the database past the busy wait: the record is
        # lost, and the stop says so.
        self.run_until_recorded()
        self.shell = Shell(self.db)
        self.assertEqual(self.shell.ask("BEGIN IMMEDIATE; SELECT 1;"), "1")
        self.assertEqual(self.stop(), 1, self.server.tail())
        self.assertEqual(self.server.count("LOGD::close - 1 records not written to the database"), 1,
                         self.server.tail())
        self.assertEqual(self.server.count("main - shutdown: data of a module lost, exit status 1"), 1)
        self.assertEqual(self.shell.ask("ROLLBACK; SELECT count(*) FROM knx_v2;"), "2")


class LogdImportAtStop(unittest.TestCase):
    """The stop while the start's import runs: the import ends, rolled back,
    its file kept; the close takes what was routed to the logger meanwhile;
    the next start imports the file whole."""
    # Enough records that the import still runs when the stop comes: some
    # seconds of inserts, against the start-up, a panel's write and the
    # signal.
    RECORDS = 400000

    def setUp(self):
        self.base = qs.make_base_dir({"config_default/quorvan_eib_units.ini": UNITS,
                                      "config_default/quorvan_logging.ini": LOGGING})
        self.config = os.path.join(self.base, "config_default")
        self.db = os.path.join(self.config, "quorvan.db")
        self.file = os.path.join(self.config, "import_log", "big.bin")
        os.makedirs(os.path.dirname(self.file))
        with open(self.file, "wb") as f:
            f.write(b"".join(record([3, 4, 5], 9, 2, 1000.0 + i, 1000 + i) for i in range(self.RECORDS)))
        self.server = self.panel = None

    def tearDown(self):
        qs.end_run(self.base, self.server, [self.panel] if self.panel else [])

    def test_the_stop_ends_the_import_and_the_next_start_imports_the_file_whole(self):
        port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-port", str(port)]).start()
        self.assertTrue(self.server.wait_for("LOGD::records: 2001 processed", 60), self.server.tail())
        self.server.wait_ready(port=port)
        self.panel = qv.connect(port).served()
        watcher = qv.connect(port).served()
        self.panel.send(msgids.NetVar, netvar_21_5())
        try:
            self.assertTrue(watcher.wait_match(lambda typ, p: typ == msgids.NetVar and p[4:7] == bytes([1, 2, 1]), 20))
        finally:
            watcher.close()
        self.assertEqual(self.server.count("LOGD::finished import databse"), 0,
                         "the import ended before the stop: more records are needed")
        self.server.signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(60), 0, self.server.tail())
        self.assertEqual(self.server.count("LOGD::import of big.bin stopped, the file is kept for the next start"), 1,
                         self.server.tail())
        self.assertTrue(os.path.exists(self.file))
        self.assertEqual(sqlite(self.db, "select count(*) from knx_v2 where value >= 1000"), ["0"])
        # The panel's write is in the table, or the start delay passed over
        # it and the close said so.
        recorded = int(sqlite(self.db, "select count(*) from knx_v2 where dst_addr_str = '1/2/1'")[0])
        said = self.server.count("LOGD::start delay - 1 telegrams for log channels in the first 10 s not recorded")
        self.assertEqual(recorded + said, 1, self.server.tail())
        self.panel.close()
        self.panel = None

        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-port", str(qs.free_port())]).start()
        self.assertTrue(self.server.wait_for("LOGD::finished import databse, %d records" % self.RECORDS, 300),
                        self.server.tail())
        self.assertTrue(qs.wait_until(lambda: not os.path.exists(self.file), 60))
        self.assertEqual(sqlite(self.db, "select count(*), min(value), max(value) from knx_v2 where value >= 1000"),
                         ["%d|1000.0|%d.0" % (self.RECORDS, 999 + self.RECORDS)])


if __name__ == "__main__":
    unittest.main(argv=["logd_e2e_test"] + REST)
