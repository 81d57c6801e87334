"""End-to-end: the presence simulation of the real quorvan4 under
libfaketime (the wall clock is faked, the monotonic clock stays real). On a
Tuesday a panel switches recording on, writes the lamp and switches
recording off: the sqlite3 shell finds the write in the table. A week later
the server starts again, playing goes on before the recorded minute, and
the lamp is written again at the recorded second (within one). The clear
message then switches both control units off and empties the table."""
import calendar
import os
import re
import shutil
import subprocess
import time
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv
from origin_ids import FROM_AW_SIM

ARGS, REST = qs.parse_args()
RELEASE = qs.release_level(ARGS.build)
PASSWORD = "pw"
UNITS = ("[Rec]\nEis_Typ=1\nAddr_Write=5:0:1\n[Play]\nEis_Typ=1\nAddr_Write=5:0:2\n"
         "[Lamp]\nEis_Typ=1\nAddr_Write=1:0:1\n")
CONFIG = "[Global]\nm_enable=1\nEibUnitRecord=Rec\nEibUnitPlay=Play\nUnit_0=Lamp\n[Unit_0]\nUseIt=1\n"
STARTED = "thread_sock_writer - enter"


@unittest.skipUnless(os.path.exists(qs.FAKETIME_LIB) and shutil.which("sqlite3"),
                     "libfaketime and sqlite3 (Debian packages faketime, sqlite3) are needed")
class PresenceSimulation(unittest.TestCase):
    def setUp(self):
        self.base = qs.make_base_dir({
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_aw_sim.ini": CONFIG,
            "config_default/quorvan_network.ini": "[Network]\nCryptoMode=0\nPW_Server=%s\n" % PASSWORD,
        })
        self.db = os.path.join(self.base, "config_default", "quorvan_aw_sim.db")
        self.server = None
        self.client = None

    def tearDown(self):
        qs.end_run(self.base, self.server, [self.client] if self.client else [])

    def log(self):
        return "\n".join(self.server.output())

    def start(self, fake_start, rate):
        self.port = qs.free_port()
        self.server = qs.FakeTimeServer(ARGS.binary, self.base, ["-port", str(self.port)], fake_start, rate).start()
        self.assertTrue(self.server.wait_for(STARTED, 60), self.log())
        self.client = qv.connect(self.port).served()
        self.assertEqual(self.client.check_password(PASSWORD), msgids.CheckPassword_Ok, self.log())

    def stop(self):
        self.client.close()
        self.client = None
        self.server.stop()

    def sql(self, query):
        return subprocess.run(["sqlite3", self.db, query], check=True, capture_output=True, text=True,
                              timeout=10).stdout.strip()

    def test_record_replay_and_clear(self):
        # Tuesday, 15 December 2026.
        self.start("2026-12-15 18:30:20", 1)
        self.client.send(msgids.NetVar, qv.netvar((5, 0, 1), 1))
        self.assertTrue(self.server.wait_for("AW_SIM::RECORD_START", 10), self.log())
        self.client.send(msgids.NetVar, qv.netvar((1, 0, 1), 1))
        self.client.send(msgids.NetVar, qv.netvar((5, 0, 1), 0))
        self.assertTrue(self.server.wait_for("AW_SIM::WRITE RECORDS TO DATABASE FINISHED, 1 RECORDS", 10), self.log())
        row = self.sql("select date_unix, date_str, dst_addr_str, value from knx_aw_sim").split("|")
        self.assertEqual(row[2:], ["1/0/1", "1.0"])
        recorded = int(row[0])
        self.assertEqual(row[1], time.strftime("%Y-%m-%d %H:%M:%S:000", time.gmtime(recorded)))
        self.stop()

        # A week later, one minute before the recorded one, five times as fast.
        tm = time.gmtime(recorded + 7 * 86400)
        start = calendar.timegm(tm) - tm.tm_sec - 60
        self.start(time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(start)), 5)
        self.client.send(msgids.NetVar, qv.netvar((5, 0, 2), 1))
        self.assertTrue(self.server.wait_for("AW_SIM::PLAY_START", 10), self.log())
        self.assertTrue(self.client.wait_match(lambda t, p: t == msgids.NetVar and p[4:7] == bytes([1, 0, 1])
                                               and p[7] == FROM_AW_SIM and p[10] == 1, 60), self.log())
        # The log line may reach us after the telegram (and the line of the
        # buffered record comes before either).
        self.assertTrue(self.server.wait_for("AW_SIM::REPLAY: " if RELEASE == 5308 else "AW_SIM::REPLAY_DELAYED", 10),
                        self.log())
        if RELEASE == 5308:
            # The older release sent a minute's records when the minute began
            # and logged the record's own time.
            lines = [l for l in self.server.output() if "AW_SIM::REPLAY: " in l and "->1/0/1" in l]
            self.assertEqual(len(lines), 1, self.log())
            self.assertIn(time.strftime("%H:%M:%S", time.gmtime(recorded)), lines[0])
        else:
            lines = [l for l in self.server.output() if "AW_SIM::REPLAY_DELAYED" in l and "->1/0/1" in l]
            self.assertEqual(len(lines), 1, self.log())
            hms = re.search(r"(\d\d):(\d\d):(\d\d) \d{4}", lines[0]).groups()
            self.assertEqual((int(hms[0]), int(hms[1])), (tm.tm_hour, tm.tm_min))
            self.assertLessEqual(abs(int(hms[2]) - tm.tm_sec), 1, lines[0])

        # Clearing: both control units off, the table empty, then 151. The
        # answer goes to the panel at once, the two writes through routing:
        # a loaded host may route them after the answer.
        # The server serves the clear: it answers no "unknown message" to it
        # (before, it did, beside the 151), which an answer to a request
        # sent after it shows.
        offs = set()
        answered = []
        unknown = []
        self.client.send(msgids.AW_Sim_Clear)
        def seen(t, p):
            if t == msgids.NetVar and p[7] == FROM_AW_SIM and p[10] == 0:
                offs.add(tuple(p[4:7]))
            if t == msgids.AW_Sim_Clear_Ok:
                answered.append(t)
            if t == msgids.Unknown_Msg_Typ:
                unknown.append(p)
            return answered and offs == {(5, 0, 1), (5, 0, 2)}
        self.assertTrue(self.client.wait_match(seen, 10), "%s %s\n%s" % (answered, offs, self.log()))
        self.assertEqual(self.sql("select count(*) from knx_aw_sim"), "0")
        self.client.send(msgids.Req_Daemon_State)
        self.assertTrue(self.client.wait_match(lambda t, p: seen(t, p) and t == msgids.Daemon_State, 10), self.log())
        self.assertEqual(unknown, [])


if __name__ == "__main__":
    unittest.main(argv=[__file__] + REST)
