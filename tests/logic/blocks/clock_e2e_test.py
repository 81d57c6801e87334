"""End-to-end: the date block of the real quorvan4 as the installation's
time server, under libfaketime.

The wall clock starts shortly before midnight (further from it when a
busy host starts the server too slowly) and runs ten times as fast
(the monotonic clock stays real; the 1 s passes follow the wall clock's
seconds). The date block sends the KNX time and date telegrams at its first
tick and then every 60 s: a logged-in panel sees the date telegram of the
old day and, after midnight, the one of the new day, from the logic and
with the KNX time and date encodings.
"""
import os
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv
from origin_ids import FROM_LOGIC

ARGS, REST = qs.parse_args()
PASSWORD = "pw"
CMD_WRITE = 2
TIME, DATE = (1, 2, 0), (1, 2, 1)
UNITS = "[Time]\nEis_Typ=3\nAddr_Write=1:2:0\n\n[Date]\nEis_Typ=4\nAddr_Write=1:2:1\n"
LOGIC = "[Control_0]\nUseIt=1\nTyp=69\nEibUnitIn_0=#1\nEibUnitOut_8=Time\nEibUnitOut_9=Date\n"


@unittest.skipUnless(os.path.exists(qs.FAKETIME_LIB), "libfaketime (Debian package faketime) is not installed")
class DateServer(unittest.TestCase):
    def setUp(self):
        self.base = qs.make_base_dir({
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_logic_gui.ini": LOGIC,
            "config_default/quorvan_network.ini": "[Network]\nCryptoMode=0\nPW_Server=%s\n" % PASSWORD,
        })
        self.server = self.client = None

    def start(self, fake_start):
        self.stop_server()
        self.port = qs.free_port()
        self.server = qs.FakeTimeServer(ARGS.binary, self.base, ["-port", str(self.port)],
                                        fake_start, rate=10).start()
        self.assertTrue(self.server.wait_for("thread_sock_writer - enter", 60), self.log())
        self.client = qv.connect(self.port).served()
        self.assertEqual(self.client.check_password(PASSWORD), msgids.CheckPassword_Ok)

    def stop_server(self):
        if self.client:
            self.client.close()
        if self.server:
            self.server.stop()
        self.server = self.client = None

    def tearDown(self):
        self.stop_server()
        qs.remove_base_dir(self.base)

    def log(self):
        return "\n".join(self.server.output())

    def next_sending(self, timeout):
        """The data bytes of the next time and date telegrams of the logic,
        which go out together: (time, date)."""
        got = {}
        while DATE not in got:
            p = self.client.wait_for(msgids.NetVar, timeout)
            dst = tuple(p[4:7])
            if dst in (TIME, DATE) and p[7] == FROM_LOGIC and p[8] == CMD_WRITE:
                self.assertEqual(p[9], 4)  # the KNX length of 3 data bytes
                got[dst] = tuple(p[10:13])
        return got.get(TIME), got[DATE]

    def test_date_telegram_of_the_new_day_after_midnight(self):
        # Wednesday 4 March 2026 before midnight, Thursday 5 March after.
        # The panel may log in after the first sending; the one a minute
        # later is still before midnight, unless a busy host took more than
        # a minute of the fast clock to get there: the server then starts
        # again, further from midnight.
        for fake_start in ("2026-03-04 23:58:30", "2026-03-04 23:55:00", "2026-03-04 23:45:00"):
            self.start(fake_start)
            sendings = [self.next_sending(30)]
            if sendings[0][1] == (4, 3, 26):
                break
        while sendings[-1][1] == (4, 3, 26):
            self.assertEqual(sendings[-1][0][0], 3 * 32 + 23, self.log())  # Wednesday, 23 o'clock
            sendings.append(self.next_sending(30))
        self.assertGreaterEqual(len(sendings), 2, self.log())
        time_of_day, date = sendings[-1]
        self.assertEqual(date, (5, 3, 26), self.log())
        self.assertEqual(time_of_day[0], 4 * 32 + 0)  # Thursday, hour 0

if __name__ == "__main__":
    unittest.main(argv=[__file__] + REST)
