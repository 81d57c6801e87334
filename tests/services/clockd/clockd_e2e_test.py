"""End-to-end: the time switches of the real quorvan4 under libfaketime.

The wall clock starts shortly before a switch time (the monotonic clock
stays real, so the tick timers run normally). After the 10 s start delay
the channel switches on: its value reaches a logged-in panel as a NetVar
from the time-switch daemon, and the state file records the channel. A
panel's edit (612) rewrites the timer file and comes back as a file
transfer; after a restart the state is read back from the state file.
A board without a clock battery starts at 1970: nothing is switched until
the clock is set past the last minute run before the start.
"""
import os
import struct
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv
from origin_ids import FROM_CLOCKD

ARGS, REST = qs.parse_args()
UNITS = "[Pump]\nEis_Typ=1\nAddr_Write=1:0:1\n"
TIMERS = ("[Timer_0]\nUseIt=1\nCaption=Garten\nTime_On_0=07:00:00\nTime_Off_0=08:00:00\n"
          "Eib_Unit_0=Pump\nEib_Value_0=1\nOn_Off_Enable_0=1\n")
PASSWORD = "pw"


@unittest.skipUnless(os.path.exists(qs.FAKETIME_LIB), "libfaketime (Debian package faketime) is not installed")
class TimeSwitches(unittest.TestCase):
    def setUp(self):
        self.base = qs.make_base_dir({
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_timers.ini": TIMERS,
            "config_default/quorvan_network.ini": "[Network]\nCryptoMode=0\nPW_Server=%s\n" % PASSWORD,
        })
        self.server = None
        self.client = None

    def tearDown(self):
        if self.client:
            self.client.close()
        if self.server:
            self.server.stop()
        qs.remove_base_dir(self.base)

    def start(self, fake_start, clock_file=None):
        self.port = qs.free_port()
        self.server = qs.FakeTimeServer(ARGS.binary, self.base, ["-port", str(self.port)], fake_start,
                                        clock_file=clock_file).start()
        self.server.wait_ready()
        self.client = qv.connect(self.port).served()
        self.assertEqual(self.client.check_password(PASSWORD), msgids.CheckPassword_Ok)

    def log(self):
        return "\n".join(self.server.output())

    def state_file(self):
        path = os.path.join(self.base, "config_default", "quorvan_timer_state.ini")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    def wait_clockd_netvar(self, timeout):
        """The address and value of the next NetVar from the time switches."""
        while True:
            p = self.client.wait_for(msgids.NetVar, timeout)
            if p[7] == FROM_CLOCKD:
                return tuple(p[4:7]), p[10]

    def wait_pump_value(self, timeout):
        while True:
            addr, value = self.wait_clockd_netvar(timeout)
            if addr == (1, 0, 1):
                return value

    def test_switch_time_edit_and_restart(self):
        self.start("2026-12-14 06:59:50")
        self.assertEqual(self.wait_pump_value(40), 1, self.log())
        # The server's lines are read here a moment after the panel has the
        # value, and the state file is written after the send.
        self.assertTrue(self.server.wait_for("TIMER_ON: 0/0(Garten-Zeit)", 10), self.log())
        self.assertEqual(self.server.count("CLOCKD::clock aktivated..."), 1)
        self.assertEqual(self.server.count("TIMER_ON: 0/0(Garten-Zeit)"), 1, self.log())
        self.assertTrue(qs.wait_until(lambda: "Timer_0_0=1" in self.state_file(), 10), self.state_file())

        # A panel moves the on time; the file is rewritten and sent back.
        self.client.send(msgids.Set_Timer, struct.pack("<8i", 0, 0, 6, 30, 21, 15, 62, 0))
        payload = self.client.wait_for(msgids.Transver_File_To_Client, 10)
        self.assertEqual(payload[64:64 + 18], b"quorvan_timers.ini")
        self.assertIn(b"Time_On_0=06:30:00", payload[128:])
        self.client.send(msgids.Req_Timer, struct.pack("<i", 0))
        prog = self.client.wait_for(msgids.Req_Timer_Ok, 10)
        self.assertEqual(len(prog), 4 + 5788)
        self.assertEqual(struct.unpack_from("<3i", prog, 4 + 264), (6, 30, 0))
        self.assertEqual(prog[4 + 3164], 1)  # channel 0 is on

        # The channel stays on through a restart, without a new send.
        self.client.close()
        self.client = None
        self.server.stop()
        self.start("2026-12-14 12:00:00")
        self.client.send(msgids.Req_Timer, struct.pack("<i", 0))
        prog = self.client.wait_for(msgids.Req_Timer_Ok, 10)
        self.assertEqual(prog[4 + 3164], 1)
        self.assertEqual(self.server.count("TIMER_ON"), 0)

    def test_a_clock_at_1970_switches_nothing_until_it_is_set(self):
        # Every day on at 00:00, off at 00:01; the lamp on Saturdays only,
        # and on in the state file. 1 January 1970 is a Thursday.
        qs.write(os.path.join(self.base, "config_default", "quorvan_eib_units.ini"),
                 UNITS + "[Lamp]\nEis_Typ=1\nAddr_Write=1:0:2\n")
        qs.write(os.path.join(self.base, "config_default", "quorvan_timers.ini"),
                 "[Timer_0]\nUseIt=1\nCaption=Garten\n"
                 "Time_On_0=00:00:00\nTime_Off_0=00:01:00\nEib_Unit_0=Pump\nEib_Value_0=1\nOn_Off_Enable_0=1\n"
                 "Caption_On_Off_1=Lampe\nTime_On_1=09:00:00\nTime_Off_1=09:05:00\nEib_Unit_1=Lamp\n"
                 "Eib_Value_1=1\nEib_Value_Off_1=0\nUse_Off_Value_1=1\nOn_Off_Enable_1=1\nWeekDays_1=64\n")
        qs.write(os.path.join(self.base, "config_default", "quorvan_timer_state.ini"),
                 "[On_Detail]\nTimer_0_1=1\n[Clock]\nRun_Until=2026-12-19 07:00\n")
        self.start("1970-01-01 00:00:00", os.path.join(self.base, "fake_clock"))
        self.assertTrue(self.server.wait_for(
            "CLOCKD::clock 1970-01-01 00:00 is earlier than the last minute run, 2026-12-19 07:00: "
            "nothing is switched until the clock passes it", 40), self.log())

        # NTP sets the clock to a Saturday morning, two hours after the last
        # minute run: the first thing switched is the lamp at 09:00.
        self.server.set_clock("2026-12-19 08:59:50")
        self.assertEqual(self.wait_clockd_netvar(40), ((1, 0, 2), 1), self.log())
        self.assertEqual(self.server.count("CLOCKD::clock set to 2026-12-19 08:59: switching starts"), 1, self.log())
        self.assertEqual(self.server.count("more than 3 hours: switch times not run: none"), 1, self.log())
        self.assertEqual(self.server.count("TIMER_OFF"), 0, self.log())
        self.assertEqual(self.server.count("TIMER_ON: 0/0"), 0, self.log())
        state = self.state_file()
        self.assertIn("Timer_0_1=1", state)
        self.assertIn("Run_Until=2026-12-19 09:00", state)


if __name__ == "__main__":
    unittest.main(argv=[__file__] + REST)
