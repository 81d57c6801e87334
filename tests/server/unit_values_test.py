"""End-to-end: the values a panel writes into the unit table survive a stop,
a kill and every re-initialisation of the real quorvan4.

One table: a stop (SIGTERM, then a new start), a panel's re-initialisation
(message 500) and a changed unit file, each with an internal unit and a bus
unit (KNX is off, the table keeps the value all the same). The changed unit
file also gives one unit another type: that unit must start from 0, not
from the number its old type held. A kill (SIGKILL) loses at most the last
minute: the values are written within a minute of a change (the server's
clock runs ten times as fast here). A values file a configuration tool
uploaded is kept by every save until the next reading takes it. A unit
file that cannot be read (a directory in its place, or over the reader's
size limit) leaves the values file as it was through a panel's save, a
re-initialisation and a stop, until the right unit file is back; so does a
unit file that is missing, deleted before a re-initialisation or a restart,
and the file put back is read at once as a change. Last, a
full configuration directory (a tmpfs in a mount namespace of the server's
own, root only): a re-initialisation keeps the values the panel wrote, and
a stop that cannot save them says so in its exit status.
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
VALUES_PATH = os.path.join("config_default", "quorvan_debit_values.ini")
KEPT = "quorvan_debit_values.ini was replaced since it was last read or saved: it is kept"
NOT_WRITTEN = "quorvan_debit_values.ini is not written, it keeps the values for the next reading"
READER_LIMIT = 64 * 1024 * 1024  # the largest INI file the server reads
VALUES_SAVED = "saving debid values..."
STATUS = "Update status intern: Ja"  # the end of every re-initialisation


def read_text(path):
    """The file's text, None when there is none."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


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

    def start(self, rate=1):
        """The server, its clock `rate` times as fast as the real one."""
        self.port = qs.free_port()
        args = ["-d", "-port", str(self.port)]
        if rate == 1:
            self.server = qs.start_server(ARGS.binary, self.base, args, port=self.port)
        else:
            self.server = qs.FakeTimeServer(ARGS.binary, self.base, args, "2026-01-05 10:00:00", rate).start()
            self.server.wait_ready(port=self.port)
        self.panel = qv.connect(self.port).served()

    def saved(self, **values):
        """Whether the values file holds these "%f" numbers by unit name."""
        text = read_text(os.path.join(self.base, VALUES_PATH))
        return text is not None and all("\n%s=%f\n" % (name, v) in text for name, v in values.items())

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

    @unittest.skipUnless(os.path.exists(qs.FAKETIME_LIB), "libfaketime (Debian package faketime) is not installed")
    def test_a_kill_loses_at_most_the_last_minute(self):
        self.start(rate=10)
        self.write(INTERNAL, 111)
        self.write(BUS, 222)
        # No stop, no save asked for: the minute's save writes them.
        self.assertTrue(qs.wait_until(lambda: self.saved(Setpoint=111, Mode=222), 60),
                        "not written within a minute of the server's clock\n" + self.server.tail())
        self.panel.close()
        self.server.proc.send_signal(signal.SIGKILL)
        self.server.wait_exit(30)
        self.server.stop()
        self.start()
        got = values(self.panel)
        self.assertEqual((got[INTERNAL], got[BUS]), (111, 222), self.server.tail())

    @unittest.skipUnless(os.path.exists(qs.FAKETIME_LIB), "libfaketime (Debian package faketime) is not installed")
    def test_an_uploaded_values_file_is_kept_until_it_is_read(self):
        self.start(rate=10)
        uploaded = "[Value]\nSetpoint=42\n"
        self.panel.send(msgids.Transver_File_To_Server, qv.text_field("config_default/") +
                        qv.text_field("quorvan_debit_values.ini") + uploaded.encode())
        path = os.path.join(self.base, VALUES_PATH)
        self.assertTrue(qs.wait_until(lambda: read_text(path) == uploaded))
        # A value changes: the minute's save finds the upload and keeps it,
        # and so does a panel's save (message 505).
        self.write(INTERNAL, 6)
        self.assertTrue(self.server.wait_for(KEPT, 60), self.server.tail())
        self.panel.send(msgids.Save_State)
        self.assertTrue(self.server.wait_for(VALUES_SAVED, 30), self.server.tail())
        self.assertEqual(read_text(path), uploaded)
        self.reinit()
        self.assertEqual(values(self.panel)[INTERNAL], 42, self.server.tail())
        self.assertEqual(self.server.count(KEPT), 2)  # the minute's save, then the save before the reading

    def test_an_unreadable_unit_file_leaves_the_values_for_the_next_reading(self):
        units = os.path.join(self.base, UNITS_PATH)
        values_file = os.path.join(self.base, VALUES_PATH)

        def directory():
            os.unlink(units)
            os.mkdir(units)

        def too_large():
            with open(units, "a") as f:
                f.truncate(READER_LIMIT + 1)  # sparse
        shapes = [("a directory", directory, "Is a directory"), ("too large", too_large, "file too large")]
        for name, make, reason in shapes:
            with self.subTest(name):
                if os.path.isdir(units):
                    os.rmdir(units)
                qs.write(units, UNITS)
                qs.write(values_file, "")
                self.start()
                self.write(INTERNAL, 21)
                self.write(BUS, 22)
                self.panel.send(msgids.Save_State)
                self.assertTrue(qs.wait_until(lambda: self.saved(Setpoint=21, Mode=22)), self.server.tail())
                saved = read_text(values_file)
                # The change check finds the unit file changed: the server
                # re-initialises and runs without units.
                make()
                qs.touch_later(units, 10)
                self.assertTrue(self.server.wait_for("quorvan_eib_units.ini changed, reloading...", 30),
                                self.server.tail())
                self.assertTrue(self.server.wait_for(STATUS, 60, times=2), self.server.tail())
                self.assertEqual(self.server.count("could not be read (%s): the server runs without units" % reason),
                                 1, self.server.tail())
                # A panel's save, a re-initialisation and a stop: none
                # writes the values file.
                self.panel.send(msgids.Save_State)
                self.assertTrue(self.server.wait_for(NOT_WRITTEN, 30), self.server.tail())
                self.panel.send(msgids.Req_Reinit)
                self.assertTrue(self.server.wait_for(STATUS, 60, times=3), self.server.tail())
                self.assertEqual(read_text(values_file), saved)
                self.panel.close()
                self.panel = None
                self.server.signal(signal.SIGTERM)
                # Nothing is lost: the values file holds the values.
                self.assertEqual(self.server.wait_exit(30), 0, self.server.tail())
                self.assertEqual(self.server.count(NOT_WRITTEN), 3, self.server.tail())
                self.assertEqual(self.server.count("unit values not saved"), 0, self.server.tail())
                self.assertEqual(read_text(values_file), saved)
                self.server.stop()
                # The right unit file back: every unit starts from its value.
                if os.path.isdir(units):
                    os.rmdir(units)
                qs.write(units, UNITS)
                self.start()
                got = values(self.panel)
                self.assertEqual((got[INTERNAL], got[BUS]), (21, 22), self.server.tail())
                self.panel.close()
                self.panel = None
                self.server.stop()

    def test_a_missing_unit_file_leaves_the_values_and_is_read_when_it_is_back(self):
        units = os.path.join(self.base, UNITS_PATH)
        values_file = os.path.join(self.base, VALUES_PATH)
        missing = "could not be read (No such file or directory): the server runs without units"

        def reinit():
            self.panel.send(msgids.Req_Reinit)
            self.assertTrue(self.server.wait_for(STATUS, 60, times=2), self.server.tail())

        def fresh_values():
            # A connection without the dumps of the re-initialisations so far.
            # One made while a re-initialisation's end still sends its dump to
            # every client gets the rest of that dump too, which a loaded
            # host's threads may interleave with the answer to the panel's
            # own request: two answers alike in a row are the table's.
            self.panel.close()
            self.panel = qv.connect(self.port).served()
            last = values(self.panel)
            for _ in range(5):
                got = values(self.panel)
                if got == last:
                    return got
                last = got
            return last

        def restart():
            self.panel.close()
            self.server.signal(signal.SIGTERM)
            self.assertEqual(self.server.wait_exit(30), 0, self.server.tail())
            self.server.stop()
            self.start()
        for name, without_units in [("re-initialisation", reinit), ("restart", restart)]:
            with self.subTest(name):
                qs.write(units, UNITS)
                qs.write(values_file, "")
                self.start()
                self.write(INTERNAL, 21)
                self.write(BUS, 22)
                self.assertEqual(values(self.panel), {INTERNAL: 21, BUS: 22, RETYPED: 0})
                self.panel.send(msgids.Save_State)
                self.assertTrue(qs.wait_until(lambda: self.saved(Setpoint=21, Mode=22)), self.server.tail())
                saved = read_text(values_file)
                # Deleted (an upload caught halfway, a file moved aside while
                # it is edited), then read: the server runs without units.
                os.unlink(units)
                without_units()
                self.assertEqual(self.server.count(missing), 1, self.server.tail())
                self.assertEqual(fresh_values(), {}, self.server.tail())
                # A panel's save leaves the values file as it was.
                self.panel.send(msgids.Save_State)
                self.assertTrue(self.server.wait_for(NOT_WRITTEN, 30), self.server.tail())
                self.assertEqual(read_text(values_file), saved)
                # Put back, the file is a change: the re-initialisation it
                # brings gives every unit its value.
                marks = self.server.count(STATUS)
                qs.write(units, UNITS)
                self.assertTrue(self.server.wait_for("quorvan_eib_units.ini changed, reloading...", 30),
                                self.server.tail())
                self.assertTrue(self.server.wait_for(STATUS, 60, times=marks + 1), self.server.tail())
                got = fresh_values()
                self.assertEqual((got.get(INTERNAL), got.get(BUS)), (21, 22), self.server.tail())
                self.panel.close()
                self.panel = None
                self.server.stop()
                self.server = None

    def test_a_full_disk_keeps_the_values_through_a_reinitialisation_and_the_stop_says_what_it_lost(self):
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
        inside = "/proc/%d/root%s" % (self.server.proc.pid, config)
        values_file = os.path.join(inside, "quorvan_debit_values.ini")
        self.write(INTERNAL, 11)
        self.write(BUS, 22)
        self.panel.send(msgids.Save_State)
        # The update request is answered after the save has ended: a save in
        # flight while the disk fills would free the page of the file it
        # replaces, and the next save would fit.
        values(self.panel)
        self.assertTrue(qs.wait_until(lambda: "Setpoint=11.000000" in (read_text(values_file) or "")),
                        self.server.tail())
        # The logger's database is made at its worker's start, which on a
        # loaded host may come after this point; one made on a full disk
        # fails and gives its pages back, and the values' save would fit.
        # The disk fills once the database is whole and closed.
        database = os.path.join(inside, "quorvan.db")

        def database_made():
            if any(os.path.exists(database + end) for end in ("-wal", "-shm", "-journal")):
                return False
            try:
                with open(database, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                return False
            return b"CREATE INDEX knx_v2_date_unix" in data

        self.assertTrue(qs.wait_until(database_made, 30), self.server.tail())
        # The disk fills before the panel writes again, so no save of the
        # minute can have written these.
        qs.fill_disk(os.path.join(inside, ".filler"))
        self.write(INTERNAL, 111)
        self.write(BUS, 222)
        self.assertEqual(values(self.panel), {INTERNAL: 111, BUS: 222, RETYPED: 0})
        self.reinit()
        got = values(self.panel)
        self.assertEqual((got[INTERNAL], got[BUS]), (111, 222), self.server.tail())
        # The server's lines reach the test's reader of its output after the
        # panel's answer on the socket.
        kept = "the units keep the values they held, not those of the older file"
        self.assertTrue(self.server.wait_for(kept, 30), self.server.tail())
        self.assertEqual(self.server.count(kept), 1, self.server.tail())
        not_saved = "CMyIniFileMem::error save file: %s/quorvan_debit_values.ini: No space left on device" % config
        self.assertTrue(self.server.wait_for(not_saved, 30), self.server.tail())
        # The disk is still full at the stop: the values are lost, and the
        # exit status says so.
        self.server.signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(30), 1, self.server.tail())
        self.assertEqual(self.server.count("main - shutdown: unit values not saved, exit status 1"), 1)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
