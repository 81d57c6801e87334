"""End-to-end: the real quorvan4 run as a service manager runs it.

SIGTERM (a service stop or restart, no "-d") shuts the server down without
losing a logged telegram; a panel's reboot request closes the daemons, so the
logger has written its records before the reboot command runs (pointed at a
script of the test by "-reboot-command"); SIGHUP is only logged; temporary
files an interrupted atomic write left are removed at start, other files stay.
The logger records only after its 10 s start delay, so two tests wait for it.
"""
import os
import signal
import sqlite3
import sys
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


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
