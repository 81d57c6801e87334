"""End-to-end: the real quorvan4 run as a service manager runs it.

SIGTERM (a service stop or restart, no "-d") shuts the server down without
losing a logged telegram; a panel's reboot request closes the daemons, so the
logger has written its records before the reboot command runs (pointed at a
script of the test by "-reboot-command"), and the program ends with the
stop's status, or with 1 when the reboot command failed; SIGHUP is only
logged; temporary
files an interrupted atomic write left are removed at start, other files stay.
The logger records only after its 10 s start delay, so two tests wait for it.
Under systemd: READY=1 reaches NOTIFY_SOCKET only once the client port
listens, never while it is taken, and STOPPING=1 when a stop begins; with
JOURNAL_STREAM naming its standard output each line carries its priority
(an error "<3>", a misspelt key "<4>") and no blank line makes an empty
entry, the reason a start fails carries "<3>" on standard error too, and
with JOURNAL_STREAM naming anything else the lines stay as they are. The
unit's first start (dist/first-start.sh) leaves what is wrong in the files
to the server, so each such line comes once per start.
"""
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv

ARGS, REST = qs.parse_args()
UNITS = "[Light]\nEis_Typ=1\nAddr_Write=1:1:1\n"
LOGGING = ("[Global]\nImport_OK=1\nMaxInternalLog=0\n\n"
           "[LogChannel_0]\nUseIt=1\nm_eib_unit=Light\nm_aktiv=1\nm_changes_only=0\n")
STARTED = "SCRIPT::open"  # the script daemon starts last
REBOOT_SCRIPT = """#!/bin/sh
# Stands in for the board's reboot: what the database holds at this moment.
n=$(sqlite3 config_default/quorvan.db 'select count(*) from knx_v2')
echo "reboot script: $n records"
echo "$n" > reboot_rows.txt
"""


def journal_pipe(env=None):
    """A pipe and an environment whose JOURNAL_STREAM names its write end by
    device and inode, as systemd names the journal's stream."""
    read_end, write_end = os.pipe()
    st = os.fstat(write_end)
    return read_end, write_end, dict(env or os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))


def run_in_journal(args, cwd, env=None, timeout=60):
    """Runs a program to its end with standard output and standard error on
    the journal's stream: its exit status and its lines. A program still
    running after the time-out is ended, and the test fails."""
    read_end, write_end, env = journal_pipe(env)
    proc = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=write_end, stderr=write_end, env=env)
    os.close(write_end)
    text = []
    reader = threading.Thread(target=lambda: text.append(os.fdopen(read_end, encoding="utf-8",
                                                                  errors="replace").read()), daemon=True)
    reader.start()
    try:
        status = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("%s still ran after %d s" % (" ".join(args), timeout))
    finally:
        reader.join(10)
    lines = "".join(text).split("\n")
    return status, lines[:-1] if lines and lines[-1] == "" else lines


def notify_socket(test):
    """A datagram socket in the place of systemd's NOTIFY_SOCKET."""
    folder = tempfile.mkdtemp(prefix="qv_notify_")
    test.addCleanup(qs.remove_base_dir, folder)
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    test.addCleanup(notify.close)
    notify.bind(os.path.join(folder, "notify"))
    return notify, os.path.join(folder, "notify")


class JournalServer(qs.QuorvanServer):
    """The server with its standard output on a pipe that JOURNAL_STREAM
    names by device and inode, as systemd names the journal's stream."""

    def start(self):
        read_end, write_end, env = journal_pipe(self.env)
        self.proc = subprocess.Popen([self.binary] + self.args, cwd=self.base_dir, stdin=subprocess.DEVNULL,
                                     stdout=write_end, stderr=write_end, env=env)
        os.close(write_end)
        self.proc.stdout = os.fdopen(read_end, encoding="utf-8", errors="replace")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self


class Service(unittest.TestCase):
    def setUp(self):
        self.base = qs.make_base_dir({"config_default/quorvan_eib_units.ini": UNITS,
                                      "config_default/quorvan_logging.ini": LOGGING})
        self.server = None
        self.clients = []

    def tearDown(self):
        qs.end_run(self.base, self.server, self.clients)

    def out(self):
        return "\n".join(self.server.output())

    def start(self, *args, wait_for=STARTED):
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-port", str(self.port)] + list(args)).start()
        self.assertTrue(self.server.wait_for(wait_for, 60), self.out())
        return self.server

    def connect(self):
        c = qv.connect(self.port).served()
        self.clients.append(c)
        return c

    def send_steadily(self, count):
        """count writes to 1/1/1 from one panel over about a second, all seen
        by a second panel: the dispatcher has handed each of them to the
        logger, whose worker has taken some and not yet the last ones."""
        panel, observer = self.connect(), self.connect()
        for i in range(count):
            panel.send(msgids.NetVar, qv.netvar((1, 1, 1), i & 1))
            time.sleep(1.0 / count)  # a steady stream, not one burst
        seen = [0]

        def forwarded(typ, payload):
            seen[0] += typ == msgids.NetVar and payload[4:7] == bytes([1, 1, 1])
            return seen[0] == count
        self.assertTrue(observer.wait_match(forwarded, 30), "%d of %d forwarded\n%s" % (seen[0], count, self.out()))
        return panel

    def rows(self):
        db = sqlite3.connect(os.path.join(self.base, "config_default", "quorvan.db"))
        try:
            return db.execute("select count(*) from knx_v2").fetchone()[0]
        finally:
            db.close()

    def test_sigterm_keeps_every_logged_record(self):
        server = self.start(wait_for="LOGD::Logger activated")
        self.send_steadily(400)
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(60), 0, self.out())
        self.assertTrue(any("Signal: 15" in line for line in server.output()))
        self.assertEqual(server.count("SCRIPT::close"), 1, self.out())
        self.assertEqual(self.rows(), 400, self.out())

    def test_sigterm_during_start_up_closes_every_daemon_once_after_it_opened(self):
        server = self.start(wait_for="LOGD::open")
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(60), 0, self.out())
        out = server.output()
        closes = [i for i, line in enumerate(out) if "SCRIPT::close" in line]
        opens = [i for i, line in enumerate(out) if "SCRIPT::open" in line]
        # The shutdown closes the script daemon once, after the start-up's
        # re-initialisation opened it, and nothing opens behind its back.
        self.assertEqual(len(closes), 1, self.out())
        self.assertLess(max(opens, default=-1), closes[-1], self.out())

    def test_reboot_writes_the_log_before_the_reboot_command_runs(self):
        script = os.path.join(self.base, "reboot.sh")
        qs.write(script, REBOOT_SCRIPT)
        os.chmod(script, 0o755)
        server = self.start("-reboot-command", script, wait_for="LOGD::Logger activated")
        panel = self.send_steadily(150)
        panel.send(msgids.Reboot)
        self.assertEqual(server.wait_exit(60), 0, self.out())
        with open(os.path.join(self.base, "reboot_rows.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read().strip(), "150", self.out())
        out = server.output()
        order = [next(i for i, line in enumerate(out) if text in line)
                 for text in ("Network_Msg::Reboot", "LOGD::close", "SCRIPT::close", "reboot script: 150 records")]
        self.assertEqual(order, sorted(order), self.out())

    def test_a_reboot_ends_with_the_stops_status_and_a_failed_reboot_command_fails_it(self):
        # The unit restarts the server only after a failure: a reboot
        # command that fails leaves the board up, and the server's exit
        # status must bring it back. A reboot whose stop lost data says so
        # in its status as any stop does (the values file cannot be
        # replaced: a directory stands in its place). A failed reboot says
        # what became of its command: its exit status, or that it is not
        # there at all (reboot None: no script).
        for case, reboot, values_lost, status, how in (
                ("reboot command fails", "exit 3", False, 1, "exit status 3"),
                ("reboot command missing", None, False, 1, "it could not be run"),
                ("stop loses the values", "exit 0", True, 1, None),
                ("all kept", "exit 0", False, 0, None)):
            with self.subTest(case):
                script = os.path.join(self.base, "reboot.sh")
                if os.path.exists(script):
                    os.remove(script)
                if reboot is not None:
                    qs.write(script, "#!/bin/sh\n%s\n" % reboot)
                    os.chmod(script, 0o755)
                values = os.path.join(self.base, "config_default", "quorvan_debit_values.ini")
                if os.path.isdir(values):
                    os.rmdir(values)
                elif os.path.exists(values):
                    os.remove(values)
                if values_lost:
                    os.mkdir(values)
                server = self.start("-reboot-command", script)
                self.addCleanup(server.stop)
                self.connect().send(msgids.Reboot)
                self.assertEqual(server.wait_exit(60), status, self.out())
                failed = "Network_Msg::Reboot - the reboot command failed (%s): the board stays up, " \
                         "the server ends with exit status 1"
                self.assertEqual(server.count("the reboot command failed"), 1 if how else 0, self.out())
                if how:
                    self.assertEqual(server.count(failed % how), 1, self.out())
                self.assertEqual(server.count("main - shutdown: unit values not saved, exit status 1"),
                                 1 if values_lost else 0, self.out())
                for c in self.clients:
                    c.close()
                self.clients = []

    def test_sighup_is_only_logged(self):
        server = self.start()
        server.signal(signal.SIGHUP)
        self.assertTrue(server.wait_for("Signal: 1", 10), self.out())
        self.assertIsNone(server.wait_exit(1), "the server must keep running")
        self.assertEqual(server.count("LOGD::close"), 0)
        self.assertIsNotNone(self.connect())

    def test_leftover_temporary_files_are_removed_at_start(self):
        leftovers = ["quorvan.ini.tmpAb12Cd", "config_default/quorvan_scene.ini.tmpQ1w2E3"]
        kept = ["quorvan.ini.tmp", "config_default/quorvan_scene.ini.tmpQ1w2E", "config_default/notes.tmpAb12Cd.txt",
                "config_default/controls/page.ini.tmpAb12Cd"]
        for rel in leftovers + kept:
            qs.write(os.path.join(self.base, rel), "x")
        server = self.start()
        for rel in leftovers:
            self.assertFalse(os.path.exists(os.path.join(self.base, rel)), rel)
            self.assertEqual(server.count("main - removed left-over temporary file " + os.path.join(self.base, rel)),
                             1, self.out())
        for rel in kept:
            self.assertTrue(os.path.exists(os.path.join(self.base, rel)), rel)
        self.assertEqual(server.count("left-over temporary file"), 2, self.out())

    def taken_port(self):
        """A free port that a listener of this test holds."""
        self.port = qs.free_port()
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("0.0.0.0", self.port))
        taken.listen()
        return taken

    def test_the_service_manager_hears_ready_only_once_the_client_port_listens(self):
        notify, path = notify_socket(self)
        taken = self.taken_port()
        env = dict(os.environ, NOTIFY_SOCKET=path)
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-port", str(self.port)], env=env).start()
        # Started, every module open, but deaf: no word to the service manager.
        self.assertTrue(self.server.wait_for("NETWORK_SVR::ERROR BIND TO PORT: %d" % self.port, 60), self.out())
        self.assertTrue(self.server.wait_for(qs.STARTED, 60), self.out())
        notify.setblocking(False)
        self.assertRaises(BlockingIOError, notify.recv, 64)

        taken.close()
        notify.settimeout(30)
        self.assertEqual(notify.recv(64), b"READY=1", self.out())
        # Ready means listening: a panel connects at once.
        socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
        self.assertTrue(self.server.wait_for("NETWORK_SVR::listening on 0.0.0.0:%d" % self.port, 10), self.out())
        self.assertEqual(self.server.count("NETWORK_SVR::listening on"), 1, self.out())

    def test_journal_lines_carry_their_priority(self):
        qs.write(os.path.join(self.base, "quorvan.ini"), "[Global]\nLogToFileEnabel=0\n")
        self.taken_port()
        self.server = JournalServer(ARGS.binary, self.base, ["-port", str(self.port)]).start()
        bind = "NETWORK_SVR::ERROR BIND TO PORT: %d" % self.port
        self.assertTrue(self.server.wait_for(bind, 60), self.out())
        self.assertTrue(self.server.wait_for(qs.STARTED, 60), self.out())
        lines = self.server.output()
        key = [line for line in lines if "LogToFileEnabel is not a key of [Global], ignored" in line]
        self.assertEqual(len(key), 1, self.out())
        self.assertRegex(key[0], r"^<4>\d\d:\d\d:\d\d:\d{3}: CMyIniFileMem::read .*quorvan.ini:2: ")
        self.assertRegex(next(line for line in lines if bind in line), r"^<3>\d\d:\d\d:\d\d:\d{3}: NETWORK_SVR::")
        self.assertRegex(next(line for line in lines if qs.STARTED in line), r"^<6>\d\d:")
        # Every line carries a priority, and none is an empty entry: the
        # blank lines around "using config" are left out.
        self.assertEqual([line for line in lines if line[:3] not in ("<3>", "<4>", "<5>", "<6>")], [])
        self.assertRegex(next(line for line in lines if "using config:" in line),
                         r"^<6>\d\d:\d\d:\d\d:\d{3}: using config: config_default/$")
        self.assertEqual([line for line in lines if line[3:].strip() == ""], [])
        self.server.stop()

        # A stream that is not the journal gets the lines as they are.
        env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (os.stat(self.base).st_dev, os.stat(self.base).st_ino))
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-port", str(self.port)], env=env).start()
        self.assertTrue(self.server.wait_for(bind, 60), self.out())
        self.assertEqual([line for line in self.server.output() if line.startswith("<")], [])

    def test_the_service_manager_hears_stopping_when_a_stop_begins(self):
        notify, path = notify_socket(self)
        notify.settimeout(60)
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-port", str(self.port)],
                                       env=dict(os.environ, NOTIFY_SOCKET=path)).start()
        self.assertEqual(notify.recv(64), b"READY=1", self.out())
        self.server.signal(signal.SIGTERM)
        self.assertEqual(notify.recv(64), b"STOPPING=1", self.out())
        self.assertEqual(self.server.wait_exit(60), 0, self.out())
        # Once: nothing more after it.
        notify.setblocking(False)
        self.assertRaises(BlockingIOError, notify.recv, 64)

    def test_a_number_that_is_not_one_stops_the_start(self):
        notify, path = notify_socket(self)
        status, lines = run_in_journal([ARGS.binary, "-port", "19OO1", "-startdelay", "2s"], self.base,
                                       env=dict(os.environ, NOTIFY_SOCKET=path), timeout=30)
        self.assertEqual(status, 2, lines)
        self.assertEqual(lines[0], "<3>quorvan4: -port 19OO1 is not a port number (decimal digits, 0 to 65535)")
        self.assertRegex(lines[1], r"^<6>usage: quorvan4 ")
        self.assertEqual([line for line in lines if not line.startswith("<6>")], lines[:1])
        notify.setblocking(False)
        self.assertRaises(BlockingIOError, notify.recv, 64)  # never READY=1
        self.assertEqual(sorted(os.listdir(self.base)), ["config_default"])

    def test_a_first_start_that_fails_says_why_as_an_error(self):
        # A kept password that cannot be read: the start must not go on. No
        # server follows, so the first start says what is wrong in the files.
        os.mkdir(os.path.join(self.base, "initial_password"))
        qs.write(os.path.join(self.base, "quorvan.ini"), "[Global]\nLogToFileEnabel=0\n")
        status, lines = run_in_journal(["sh", os.path.join(ARGS.source, "dist", "first-start.sh"), self.base,
                                        "initial_password"], self.base,
                                       env=dict(os.environ, QV_BINARY=ARGS.binary))
        self.assertEqual(status, 1, lines)
        failed = [line for line in lines if "first start - cannot read" in line]
        self.assertEqual(len(failed), 1, lines)
        self.assertRegex(failed[0], r"^<3>quorvan4: first start - cannot read .*/initial_password: Is a directory$")
        key = [line for line in lines if "LogToFileEnabel is not a key of [Global], ignored" in line]
        self.assertEqual(len(key), 1, lines)
        self.assertTrue(key[0].startswith("<4>"), key[0])

    def test_the_first_start_leaves_the_findings_in_the_files_to_the_server(self):
        # As the unit runs them: the first start (ExecStartPre), then the
        # server, both into the journal.
        qs.write(os.path.join(self.base, "quorvan.ini"), "[Global]\nLocale=xx_XX.UTF-8\nLogToFileEnabel=0\n")
        qs.write(os.path.join(self.base, "config_default", "quorvan_network.ini"), "[Network]\nPW_Servr=x\n")
        status, first = run_in_journal(["sh", os.path.join(ARGS.source, "dist", "first-start.sh"), self.base,
                                        "initial_password"], self.base,
                                       env=dict(os.environ, QV_BINARY=ARGS.binary))
        self.assertEqual(status, 0, first)
        self.port = qs.free_port()
        self.server = JournalServer(ARGS.binary, self.base, ["-port", str(self.port)]).start()
        self.assertTrue(self.server.wait_for(qs.STARTED, 60), self.out())
        lines = first + self.server.output()
        for text, priority in (("LogToFileEnabel is not a key of [Global], ignored", "<4>"),
                               ("PW_Servr is not a key of [Network], ignored", "<4>"),
                               ("CSettings::Read_Main - locale not available: xx_XX.UTF-8", "<4>")):
            said = [line for line in lines if text in line]
            self.assertEqual(len(said), 1, "%s\n%s" % (text, "\n".join(lines)))
            self.assertTrue(said[0].startswith(priority), said[0])
        # The first start still says what it did.
        self.assertTrue(any(line.startswith("<6>quorvan4: the server's password is ") for line in first), first)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
