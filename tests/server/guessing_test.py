"""End-to-end: the real quorvan4 attacked from many addresses, and by web
users with few rights.

Guessing does not scale with addresses: the server's password, root's
web-app password and a PIN, guessed from many addresses at once, are
checked no faster than their budget allows, a guess beyond it is refused
unchecked, and the panel or phone that logged in before still gets in. A
user whose commands are refused again and again costs a line a minute, and
one who writes a time switch flat out costs a save a second.

On the loopback every 127.x.y.z address is a host of its own to the
server: the attackers come from 127.1.0.0 up, the panel from 127.0.0.2.
The fixtures are those of security_test.py.
"""
import asyncio
import json
import os
import sys
import time
import unittest

import msgids
import qvclient as qv
import security_test as st

PASSWORD = st.PASSWORD
PANEL = st.PANEL
wait_until = st.wait_until


class ClientPort(st.Server):
    def test_guessing_does_not_scale_with_addresses(self):
        self.start()
        self.client().close()  # the panel in service has logged in before
        refused_line = "NETWORK_SVR::too many attempts at the server password: "
        for attempt in range(5):
            # 30 addresses guess at once: the password's free failures are
            # used up, the rest refused, and the next check waits an
            # interval of a second from the last free failure, which came
            # after `start`. The right password from a new address within
            # that second is refused unchecked.
            guessers = [self.client(login=False, source="127.1.%d.%d" % (attempt, i)) for i in range(1, 31)]
            fresh = self.client(login=False, source="127.2.%d.1" % attempt)
            start = time.monotonic()
            for g in guessers:
                g.send(msgids.CheckPassword, qv.text_field("guess"))
            for g in guessers:
                g.wait_for(msgids.CheckPassword_Error, 30)
            sent = time.monotonic()
            answer = fresh.check_password(PASSWORD)
            for g in guessers:
                g.close()
            if sent - start < 0.9:
                break
            # The host stalled past the interval: again, once the panel's
            # log-in has cleared the password's failures.
            self.client().close()
        else:
            self.fail("no burst of guesses within the interval")
        self.assertEqual(answer, msgids.CheckPassword_Error)
        self.assertTrue(self.server.wait_for(refused_line, 10), self.log())
        # The panel that logged in before keeps a budget of its own, and
        # its log-in clears the password's failures for everybody.
        self.client().close()
        self.assertEqual(fresh.check_password(PASSWORD), msgids.CheckPassword_Ok)
        self.assertEqual(self.server.count(refused_line), 1)


class WebApp(st.AppServer):
    def test_web_guessing_does_not_scale_with_addresses(self):
        self.start_apps()
        refused = {"value": "false", "error": "too many attempts"}

        async def run():
            panel = await self.ws()
            self.assertTrue(await self.auth(panel))  # root's phone has logged in before
            await panel.close()
            # 15 addresses guess root's password at once: ten are checked,
            # the rest refused unchecked.
            conns = [await self.ws(source="127.1.0.%d" % i) for i in range(1, 16)]
            answers = await asyncio.gather(*(self.auth_answer(ws, "root", "guess") for ws in conns))
            for ws in conns:
                await ws.close()
            checked = answers.count({"value": "false"})
            self.assertGreaterEqual(checked, 10, answers)
            self.assertLessEqual(checked, 12, answers)
            self.assertEqual(answers.count(refused), 15 - checked, answers)
            # New addresses guess until one is checked: it took the turn,
            # and the next is two seconds or more away.
            fresh = await self.ws(source="127.1.9.1")
            for i in range(1600):
                probe = await self.ws(source="127.1.%d.%d" % (1 + i // 200, 1 + i % 200))
                answer = await self.auth_answer(probe, "root", "guess")
                await probe.close()
                if answer != refused:
                    break
            self.assertEqual(answer, {"value": "false"})
            self.assertEqual(await self.auth_answer(fresh, "root", PASSWORD), refused)
            # The phone keeps a budget of its own and gets in; that clears
            # root's failures for everybody.
            panel = await self.ws()
            self.assertTrue(await self.auth(panel))
            self.assertEqual(await self.auth_answer(fresh, "root", PASSWORD), {"value": "true"})
            await panel.close()
            await fresh.close()
        asyncio.run(run())
        self.assertEqual(self.server.count("WEBAPP::too many attempts at user root: "), 1, self.log())

    def test_whether_a_guess_is_checked_never_tells_which_names_exist(self):
        self.start_apps("[unit_0]\nuse_it=1\nm_str_username=tom\nm_str_passwd=pw\nm_str_pages=1\n")
        refused = {"value": "false", "error": "too many attempts"}

        async def run():
            # A made-up name guessed from many addresses until it is rationed.
            conns = [await self.ws(source="127.1.1.%d" % i) for i in range(1, 16)]
            answers = await asyncio.gather(*(self.auth_answer(ws, "mallory", "guess") for ws in conns))
            for ws in conns:
                await ws.close()
            self.assertIn(refused, answers)
            # A name of the list and another made-up one are both checked:
            # neither shares the budget the attack used up.
            probe = await self.ws(source="127.1.2.1")
            self.assertEqual(await self.auth_answer(probe, "tom", "guess"), {"value": "false"})
            self.assertEqual(await self.auth_answer(probe, "eve", "guess"), {"value": "false"})
            await probe.close()
        asyncio.run(run())

    def test_pin_guessing_does_not_scale_with_addresses(self):
        self.start_apps("[unit_0]\nuse_it=1\nm_str_username=tom\nm_str_passwd=pw\nm_str_pages=1\n")
        watcher = self.api()
        watcher.settimeout(10)
        wrong = "address needs the PIN of its control: 2/0/1"
        refused = "WEBAPP::too many attempts at the PIN of 2/0/1, write refused unchecked"

        def lines():
            return self.server.count(wrong), self.server.count(refused)

        def heard(value):
            """What the watcher heard until the write of `value` to 2/0/1."""
            got = b""
            while b"cmd_knx_write:2/0/1=%s.000000\0" % value not in got:
                got += watcher.recv(4096)
            return got

        async def tom(source):
            ws = await self.ws(source=source)
            self.assertTrue(await self.auth(ws, "tom", "pw"))
            return ws

        async def write(ws, pin, value):
            await ws.send(json.dumps({"cmd": "cmd_knx_write", "addr": "2/0/1", "value": value, "password": pin}))
            await self.handled(ws)

        async def run():
            # The panel's app has entered the PIN before.
            panel = await tom(PANEL)
            await write(panel, "4711", "1")
            heard(b"1")
            # 30 addresses, each logged in as tom, try a PIN at once; every
            # connection logs its first line of a kind.
            conns = [await tom("127.1.0.%d" % i) for i in range(1, 31)]
            await asyncio.gather(*(write(ws, "0000", "0") for ws in conns))
            self.assertTrue(wait_until(lambda: sum(lines()) == 30), lines())
            checked = lines()[0]
            self.assertGreaterEqual(checked, 10)
            self.assertLessEqual(checked, 12)
            for ws in conns:
                await ws.close()
            # New addresses try until a PIN is checked; the right PIN from
            # another new one right after is refused unchecked.
            fresh = await tom("127.1.9.1")
            for i in range(1600):
                before = lines()
                probe = await tom("127.1.%d.%d" % (1 + i // 200, 1 + i % 200))
                await write(probe, "0000", "0")
                await probe.close()
                self.assertTrue(wait_until(lambda: sum(lines()) == sum(before) + 1), lines())
                if lines()[0] > before[0]:
                    break
            self.assertGreater(lines()[0], before[0])
            count = lines()[1]
            await write(fresh, "4711", "0")
            self.assertTrue(wait_until(lambda: lines()[1] == count + 1), lines())
            # The panel's app keeps a PIN budget of its own: its write goes
            # through, and the refused one (the alarm off) never did.
            await write(panel, "4711", "1")
            self.assertNotIn(b"2/0/1=0", heard(b"1"))
            await panel.close()
            await fresh.close()
        asyncio.run(run())
        self.assertTrue(self.server.wait_for("WEBAPP::too many attempts at the PIN of 2/0/1: ", 10), self.log())

    def test_a_user_without_rights_floods_no_lines(self):
        # "tom" has a page list that names no page: every write is refused.
        self.start_apps("[unit_0]\nuse_it=1\nm_str_username=tom\nm_str_passwd=pw\nm_str_pages=;,\n")

        async def run():
            tom = await self.ws()
            self.assertTrue(await self.auth(tom, "tom", "pw"))
            for _ in range(2000):
                await tom.send(json.dumps({"cmd": "cmd_knx_write", "addr": "1/2/1", "value": "5"}))
                await tom.send("no json")
                await tom.send(json.dumps({"cmd": "cmd_clock_write", "group": "0", "index": "0"}))
            await self.handled(tom)
            await tom.close()
        before = len(self.server.output())
        closed = "WEBAPP::connection closed: %s" % PANEL
        closes = self.server.count(closed)
        asyncio.run(run())
        self.assertTrue(self.server.wait_for(closed, 10, times=closes + 1), self.log())
        for line in ("address not on the user's pages: 1/2/1", "bad message", "timer not on the user's pages"):
            self.assertEqual(self.server.count(line), 1, line + "\n" + self.log())
        self.assertLess(len(self.server.output()) - before, 15, self.log())

    def test_a_flood_of_time_switch_writes_saves_once_a_second(self):
        # tom's page 4 has a time switch without PIN: program 1, point 0.
        dialog = st.DIALOG + ("\n\n[Control_4]\nUseIt=1\nTyp=17\nName=Pool\nAndroidPage=4\nParam_Float_0=1\n"
                           "Param_Float_1=0\n")
        timers = st.TIMERS + ("\n[Timer_1]\nUseIt=1\nCaption=Pool\nTime_On_0=09:00:00\nTime_Off_0=10:00:00\n"
                           "WeekDays_0=127\n")
        self.start_apps("[unit_0]\nuse_it=1\nm_str_username=tom\nm_str_passwd=pw\nm_str_pages=4\n",
                        files={"config_default/quorvan_dlg_0.ini": dialog,
                               "config_default/quorvan_timers.ini": timers})
        path = os.path.join(self.base, "config_default", "quorvan_timers.ini")
        sent = "send file: quorvan_timers.ini"

        def point(minute):
            return json.dumps(dict({"cmd": "cmd_clock_write", "group": "1", "index": "0", "time_on_h": "9",
                                    "time_on_m": str(minute), "time_off_h": "10", "time_off_m": "0"},
                                   **{"weekday_%d" % k: "true" for k in range(7)}))

        def saved(minute):
            with open(path) as f:
                return "Time_On_0=09:%02d:00" % minute in f.read().split("[Timer_1]")[1]

        async def handled(ws):
            # The answer is dropped while the app's pages are rebuilt after
            # a save: asked again then.
            for _ in range(10):
                try:
                    await asyncio.wait_for(self.handled(ws), 3)
                    return
                except asyncio.TimeoutError:
                    pass
            self.fail("no answer")

        async def run():
            tom = await self.ws()
            self.assertTrue(await self.auth(tom, "tom", "pw"))
            # A point written as it stands is not saved.
            for _ in range(300):
                await tom.send(point(0))
            await handled(tom)
            self.assertFalse(self.server.wait_for(sent, 2), self.log())
            start = time.monotonic()
            for i in range(3000):
                await tom.send(point(1 + i % 58))
            # The last state wins. (A write that comes while the pages are
            # rebuilt is dropped: it is sent again until the file has it.)
            for _ in range(10):
                await tom.send(point(59))
                if wait_until(lambda: saved(59), 3):
                    break
            elapsed = time.monotonic() - start
            saves = self.server.count(sent)
            self.assertGreaterEqual(saves, 1)
            self.assertLessEqual(saves, elapsed + 1, "%d saves in %.1f s" % (saves, elapsed))
            await tom.close()
        asyncio.run(run())
        self.start_apps("[unit_0]\nuse_it=1\nm_str_username=tom\nm_str_passwd=pw\nm_str_pages=1\n")

        async def run():
            ws = await self.ws()
            self.assertTrue(await self.auth(ws, "tom", "pw"))
            for pin in range(10):
                try:
                    await ws.send(json.dumps({"cmd": "cmd_knx_write", "addr": "2/0/1", "value": "1",
                                              "password": "%04d" % pin}))
                except websockets.ConnectionClosed:
                    return
            await asyncio.wait_for(ws.wait_closed(), 60)
        asyncio.run(run())
        self.assertTrue(self.server.wait_for("WEBAPP::too many failed log-ins, connection closed", 60), self.log())
        # Refusals of the connection's commands cost a line a minute.
        self.assertEqual(self.server.count("address needs the PIN of its control: 2/0/1"), 1)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + st.REST)
