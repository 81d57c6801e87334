"""End-to-end: the real quorvan4 attacked from many addresses, and by web
users with few rights.

Guessing does not scale with addresses: the server's password, root's
web-app password and a PIN, guessed from many addresses at once, are
checked no faster than their budget allows, a guess beyond it is refused
unchecked, and the panel or phone that logged in before still gets in, also
after a restart, without giving the attackers checks, and while strangers
wait out the delays their guesses earned. A table filled with made-up user
names buys nothing, nor do a user's own log-ins between his guesses, nor
more controls with the same PIN. A user whose commands are
refused again and again costs a line a minute, and one who writes a time
switch flat out costs a save a second.

On the loopback every 127.x.y.z address is a host of its own to the
server: the attackers come from 127.1.0.0 up, the panel from 127.0.0.2.
The fixtures are those of security_test.py.
"""
import asyncio
import json
import os
import signal
import socket
import stat
import struct
import sys
import threading
import time
import unittest

import websockets

import msgids
import quorvan_server as qs
import qvclient as qv
import security_test as st
from door_crowd import ended

PASSWORD = st.PASSWORD
PANEL = st.PANEL
wait_until = st.wait_until
TOM = "[unit_0]\nuse_it=1\nm_str_username=tom\nm_str_passwd=pw\nm_str_pages=1\n"
REFUSED = {"value": "false", "error": "too many attempts"}
# The throttle's budget per target (foundation/login_throttle.h): ten free
# failures, then one check per interval, 1 s doubling up to a minute.
TARGET_FREE_FAILURES = 10


def server_sockets(port):
    """The server's connections on `port` that it has not closed yet
    (established, or ended by the peer): (peer address, bytes not read)."""
    out = []
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, state, queues = fields[1], fields[2], fields[3], fields[4]
            if int(local.split(":")[1], 16) == port and state in ("01", "08"):
                out.append((socket.inet_ntoa(struct.pack("<I", int(remote.split(":")[0], 16))),
                            int(queues.split(":")[1], 16)))
    return out


def target_checks_allowed(seconds):
    """The most checks of one target in `seconds`, however many ask."""
    checks, at, interval = TARGET_FREE_FAILURES, 1.0, 1.0
    while at <= seconds:
        checks += 1
        interval = min(interval * 2, 60.0)
        at += interval
    return checks


class _Attached(qv.QvClient):
    """A client on a connection made elsewhere (st.tcp, whose local ports
    stay clear of those the tests beside this one listen on)."""

    def __init__(self, sock):
        self.cipher = qv.Cipher()
        self.sock = sock
        self._buf = b""


class PasswordGuessers:
    """Threads that guess the server's password from `addresses`, one
    connection per guess, until stopped."""

    def __init__(self, port, addresses, threads=32):
        self.port = port
        self.addresses = addresses
        self.stopped = threading.Event()
        self.guesses = 0
        self._next = 0
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]
        for t in self._threads:
            t.start()

    def _run(self):
        while not self.stopped.is_set():
            with self._lock:
                source = self.addresses[self._next % len(self.addresses)]
                self._next += 1
            try:
                c = _Attached(st.tcp(self.port, source))
                try:
                    c.check_password("guess", timeout=30)
                    with self._lock:
                        self.guesses += 1
                finally:
                    c.close()
            except OSError:
                pass

    def stop(self):
        self.stopped.set()
        for t in self._threads:
            t.join(60)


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
            # The host stalled past the interval: again, with the next
            # interval twice as long.
        else:
            self.fail("no burst of guesses within the interval")
        self.assertEqual(answer, msgids.CheckPassword_Error)
        self.assertTrue(self.server.wait_for(refused_line, 10), self.log())
        # The panel that logged in before keeps a budget of its own and gets
        # in; the password's failures stay as the attack left them.
        self.client().close()
        self.assertLessEqual(self.right_passwords_at_once(12), 1)
        self.assertEqual(self.server.count(refused_line), 1)

    def test_strangers_waiting_out_their_delays_cut_off_no_panels_log_in(self):
        # 64 strangers, one host each, have failed so often that their next
        # guess waits out a delay of seconds; each holds one connection with
        # such a guess waiting, and they fill the slots of the connections
        # not logged in. The panel (it has logged in before) connects and
        # asks for the version; before its password comes, another stranger
        # connects. A guess that waits out its delay is no log-in in
        # progress: the oldest stranger gives way, not the panel. Before, a
        # waiting guess counted as in progress, and the panel's connection,
        # which had sent none yet, was the first to go.
        self.start()
        self.client().close()
        strangers = ["127.5.%d.%d" % (1 + i // 100, 1 + i % 100) for i in range(64)]
        answers = []

        def fail(source):
            c = qv.connect(self.port, source=source)
            try:
                answers.extend(c.check_password("guess", 30) for _ in range(4))
            finally:
                c.close()
        # 8 failures each, 4 on each of two connections (a connection ends
        # after 5): a stranger's next guess waits 8 s. The slots hold the 64
        # connections of a round, and the next starts once the server has
        # closed them.
        for _ in range(2):
            threads = [threading.Thread(target=fail, args=(h,)) for h in strangers]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertTrue(wait_until(lambda: not {a for a, _ in server_sockets(self.port)} & set(strangers), 30))
        self.assertEqual(answers, [msgids.CheckPassword_Error] * 8 * len(strangers), self.log())
        held = [self.guess_from(source) for source in strangers]
        self.addCleanup(lambda: [s.close() for s in held])
        # Every guess is read and waits for its turn.
        self.assertTrue(wait_until(lambda: {a for a, unread in server_sockets(self.port) if unread == 0} >=
                                   set(strangers), 30), self.log())
        panel = self.client(login=False)
        panel.send(msgids.ReqVersion)
        panel.wait_for(msgids.ReqVersion_Ok, 30)
        self.assertTrue(wait_until(lambda: ended(held[0]), 30), self.log())
        fresh = st.tcp(self.port, "127.9.0.1")
        self.addCleanup(fresh.close)
        self.assertTrue(wait_until(lambda: ended(held[1]) or ended(panel.sock), 30), self.log())
        self.assertEqual(panel.check_password(PASSWORD), msgids.CheckPassword_Ok)

    def guess_from(self, source):
        s = st.tcp(self.port, source)
        s.sendall(qv.frame(msgids.CheckPassword, qv.text_field("guess")))
        return s

    def right_passwords_at_once(self, count):
        """How many of `count` new addresses, sending the right password
        at once, get in: ten or more when the password's budget was just
        cleared, one at most while it is rationed."""
        fresh = [self.client(login=False, source="127.3.%d.%d" % (self.fresh_round, i)) for i in range(1, count + 1)]
        self.fresh_round += 1
        for c in fresh:
            c.send(msgids.CheckPassword, qv.text_field(PASSWORD))
        answers = []
        for c in fresh:
            t = None
            while t not in (msgids.CheckPassword_Ok, msgids.CheckPassword_Error):
                t, _ = c.recv(30)
            answers.append(t)
        for c in fresh:
            c.close()
        return answers.count(msgids.CheckPassword_Ok)

    fresh_round = 0

    def restart(self, prepare=None):
        """Stops the server and starts it again in the same base directory,
        on a new port."""
        self.server.stop()
        if prepare:
            prepare()
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(st.ARGS.binary, self.base, ["-port", str(self.port)]).start()
        self.addCleanup(self.server.stop)
        self.assertTrue(self.server.wait_for("thread_sock_writer - enter", 60), self.log())
        st.tcp_when_listening(self.port, PANEL).close()

    def test_trusted_panels_get_in_while_250_addresses_guess_also_after_a_restart(self):
        self.start()
        panels = ["127.0.0.%d" % (10 + i) for i in range(10)]
        for p in panels:
            self.client(source=p).close()  # ten panels logged in once
        refused_line = "NETWORK_SVR::too many attempts at the server password: "
        attackers = ["127.1.%d.%d" % (1 + i // 200, 1 + i % 200) for i in range(250)]

        def the_first_panel_gets_in_during_an_attack(addresses):
            guessers = PasswordGuessers(self.port, addresses)
            try:
                self.assertTrue(self.server.wait_for(refused_line, 60), self.log())
                # The attack is in full swing before the panel comes, however
                # fast a loaded host lets it guess.
                self.assertTrue(st.wait_until(lambda: guessers.guesses > 100, 60), self.log())
                # Before, only the last eight addresses of a target were
                # trusted: the first panel was refused 14 times of 14.
                for _ in range(5):
                    c = self.client(login=False, source=panels[0])
                    self.assertEqual(c.check_password(PASSWORD), msgids.CheckPassword_Ok)
                    c.close()
            finally:
                guessers.stop()
            self.assertGreater(guessers.guesses, 100)
            # Its successes gave the attackers nothing: the password's
            # budget is rationed still.
            self.assertLessEqual(self.right_passwords_at_once(12), 1)

        the_first_panel_gets_in_during_an_attack(attackers)
        path = os.path.join(self.base, "quorvan_network_trust.txt")
        self.restart()
        # The stop wrote the addresses, only the server may read them.
        with open(path) as f:
            kept = f.read()
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        for p in panels:
            self.assertIn("%s the server password\n" % p, kept)
        self.assertTrue(self.server.wait_for("trusted addresses read from %s" % path, 10), self.log())
        the_first_panel_gets_in_during_an_attack(["127.2.%d.%d" % (1 + i // 200, 1 + i % 200) for i in range(250)])


class WebApp(st.AppServer):
    def restart_apps(self):
        """Stops the server and starts it again in the same base directory,
        on new ports."""
        self.server.stop()
        ports = {"quorvan_webapp.ini": self.ws_port, "quorvan_api.ini": self.api_port}
        self.port, self.ws_port, self.api_port = qs.free_port(), qs.free_port(), qs.free_port()
        for name, new in (("quorvan_webapp.ini", self.ws_port), ("quorvan_api.ini", self.api_port)):
            path = os.path.join(self.base, "config_default", name)
            with open(path) as f:
                text = f.read()
            qs.write(path, text.replace("m_port=%d\n" % ports[name], "m_port=%d\n" % new))
        self.server = qs.QuorvanServer(st.ARGS.binary, self.base, ["-port", str(self.port)]).start()
        self.addCleanup(self.server.stop)
        wait_until(lambda: self.server.count("WEBAPP::READ CONTROLS...OK") or self.server.count("Read Controls ok"))
        for port in (self.port, self.ws_port, self.api_port):
            st.tcp_when_listening(port, PANEL).close()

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
            # The phone keeps a budget of its own and gets in; root's
            # failures stay as the attack left them.
            panel = await self.ws()
            self.assertTrue(await self.auth(panel))
            self.assertEqual(await self.auth_answer(fresh, "root", PASSWORD), refused)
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
        pushed = self.pushes_of("2/0/1")
        refused = "WEBAPP::too many attempts at the PIN of 2/0/1 for user tom, write refused unchecked"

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
            pushed(b"1")
            # 30 addresses, each logged in as tom, try a PIN at once: they
            # use up the PIN's budget, which all addresses share.
            conns = [await tom("127.1.0.%d" % i) for i in range(1, 31)]
            await asyncio.gather(*(write(ws, "0000", "0") for ws in conns))
            self.assertTrue(self.server.wait_for(refused, 10), self.log())
            for ws in conns:
                await ws.close()
            # New addresses try the right PIN until one is checked (its
            # value is heard before the panel's next): it took the turn, and
            # the right PIN from another new one right after is refused
            # unchecked. The panel's app keeps a PIN budget of its own: its
            # writes go through meanwhile.
            for i in range(1600):
                probe = await tom("127.1.%d.%d" % (1 + i // 200, 1 + i % 200))
                await write(probe, "4711", "0")
                await probe.close()
                await write(panel, "4711", "1")
                if b"2/0/1=0" in pushed(b"1"):
                    break
            else:
                self.fail("no PIN checked in 1600 tries")
            fresh = await tom("127.1.9.1")
            await write(fresh, "4711", "0")
            await write(panel, "4711", "1")
            self.assertNotIn(b"2/0/1=0", pushed(b"1"))
            await panel.close()
            await fresh.close()
        asyncio.run(run())
        self.assertTrue(self.server.wait_for("WEBAPP::too many attempts at the PIN of 2/0/1 for user tom: ", 10),
                        self.log())

    def pushes_of(self, addr):
        """What the text API pushes of `addr`: a call gives what came since
        the last one, up to and with the value given."""
        watcher = self.api()
        watcher.settimeout(10)
        left = [b""]

        def until(value):
            end = b"cmd_knx_write:%s=%s.000000\0" % (addr.encode(), value)
            while end not in left[0]:
                left[0] += watcher.recv(4096)
            got, left[0] = left[0].split(end, 1)
            return got + end
        return until

    def test_controls_sharing_a_pin_share_its_budget(self):
        # Five alarm switches on tom's page share one PIN.
        units = st.UNITS + "".join("\n[Alarm%d]\nEis_Typ=1\nAddr_Write=2:0:%d\n" % (i, i) for i in range(2, 6))
        dialog = st.DIALOG + "".join("\n\n[Control_%d]\nUseIt=1\nTyp=1\nName=Alarm%d\nAndroidPage=1\n"
                                     "Eib_Unit_Name=Alarm%d\nPassword=4711\n" % (2 + i, i, i) for i in range(2, 6))
        self.start_apps(TOM, files={"config_default/quorvan_eib_units.ini": units,
                                    "config_default/quorvan_dlg_0.ini": dialog})
        pushed = self.pushes_of("2/0/5")

        async def run():
            # 40 addresses, each logged in as tom, try a PIN at once, eight
            # at each switch: they use up the PIN's one budget. Before, each
            # switch had a budget of its own, eight failures left it free,
            # and the right PIN right after went through.
            conns = []
            for i in range(41):
                ws = await self.ws(source="127.1.0.%d" % (i + 1))
                self.assertTrue(await self.auth(ws, "tom", "pw"))
                conns.append(ws)

            async def write(ws, addr, pin, value):
                await ws.send(json.dumps({"cmd": "cmd_knx_write", "addr": addr, "value": value, "password": pin}))
                await self.handled(ws)
            await asyncio.gather(*(write(ws, "2/0/%d" % (1 + i % 5), "0000", "1") for i, ws in enumerate(conns[:40])))
            await write(conns[40], "2/0/5", "4711", "1")
            # Root's write, on a budget of root's own, marks the end of what
            # came.
            root = await self.ws(source=PANEL)
            self.assertTrue(await self.auth(root))
            await write(root, "2/0/5", "4711", "0")
            self.assertNotIn(b"2/0/5=1", pushed(b"0"))
            for ws in conns + [root]:
                await ws.close()
        asyncio.run(run())
        self.assertTrue(self.server.wait_for("WEBAPP::too many attempts at the PIN of", 10), self.log())

    def test_a_full_table_buys_nothing(self):
        self.start_apps(TOM)

        async def fill(names):
            """Made-up user names, three from each address (its free
            tries), eight connections at a time (half the connections that
            have not logged in may hold)."""
            queue = asyncio.Queue()
            for i in range(0, names, 3):
                queue.put_nowait(i)

            async def worker():
                while not queue.empty():
                    i = queue.get_nowait()
                    ws = await self.ws(source="127.2.%d.%d" % (1 + i // 600, 1 + i // 3 % 200))
                    for n in range(i, min(i + 3, names)):
                        self.assertIn(await self.auth_answer(ws, "made-up %d" % n, "guess"), ({"value": "false"}, REFUSED))
                    await ws.close()
            await asyncio.gather(*(worker() for _ in range(8)))

        async def attack(addresses, seconds):
            """Root's password guessed from each address between its own
            log-ins as tom: tom, two guesses, tom, two guesses, then a new
            connection (a connection ends at its fifth failure)."""
            counts = {"checked": 0, "refused": 0, "tom": 0, "tom refused": 0}
            end = time.monotonic() + seconds

            async def one(source):
                while time.monotonic() < end:
                    ws = await self.ws(source=source)
                    try:
                        for step in ("tom", "root", "root", "tom", "root", "root"):
                            if time.monotonic() >= end:
                                break
                            if step == "tom":
                                answer = await self.auth_answer(ws, "tom", "pw")
                                counts["tom" if answer == {"value": "true"} else "tom refused"] += 1
                            else:
                                answer = await self.auth_answer(ws, "root", "guess")
                                counts["checked" if answer == {"value": "false"} else "refused"] += 1
                    except websockets.ConnectionClosed:
                        pass  # five failures end a connection: refused log-ins of tom's count
                    await ws.close()
            await asyncio.gather(*(one(a) for a in addresses))
            return counts

        async def run():
            await fill(1100)
            seconds = 15
            counts = await attack(["127.1.0.%d" % i for i in range(1, 13)], seconds)
            # Root's right password from new addresses at once: one may
            # take the ration's next turn, no more.
            fresh = [await self.ws(source="127.3.0.%d" % i) for i in range(1, 6)]
            answers = await asyncio.gather(*(self.auth_answer(ws, "root", PASSWORD) for ws in fresh))
            for ws in fresh:
                await ws.close()
            return counts, answers
        counts, answers = asyncio.run(run())
        # Before, every target after the fill shared one budget, which each
        # of tom's log-ins cleared: hundreds of checks a minute, and root's
        # password accepted; tom's own log-ins were refused meanwhile.
        self.assertLessEqual(counts["checked"], target_checks_allowed(15) + 1, counts)
        self.assertGreaterEqual(counts["checked"], TARGET_FREE_FAILURES, counts)
        self.assertEqual(counts["tom refused"], 0, counts)
        self.assertGreater(counts["tom"], 0, counts)
        self.assertLessEqual(answers.count({"value": "true"}), 1, answers)

    def test_a_phone_that_logged_in_stays_trusted_after_a_restart(self):
        self.start_apps()

        async def logged_in_phone():
            phone = await self.ws()
            self.assertTrue(await self.auth(phone))
            await phone.close()
        asyncio.run(logged_in_phone())
        self.restart_apps()

        async def run():
            # 15 addresses guess root's password at once: its free failures
            # are used up.
            conns = [await self.ws(source="127.1.0.%d" % i) for i in range(1, 16)]
            answers = await asyncio.gather(*(self.auth_answer(ws, "root", "guess") for ws in conns))
            for ws in conns:
                await ws.close()
            self.assertIn(REFUSED, answers)
            phone = await self.ws()
            self.assertTrue(await self.auth(phone))
            await phone.close()
            fresh = [await self.ws(source="127.3.0.%d" % i) for i in range(1, 6)]
            answers = await asyncio.gather(*(self.auth_answer(ws, "root", PASSWORD) for ws in fresh))
            for ws in fresh:
                await ws.close()
            self.assertLessEqual(answers.count({"value": "true"}), 1, answers)
        asyncio.run(run())
        self.assertTrue(self.server.wait_for("WEBAPP::1 trusted addresses read from", 10), self.log())

    def test_a_stop_that_cannot_write_the_trusted_addresses_fails(self):
        # A directory in the file's place: no write can replace it. (Before,
        # the failure was said and the stop ended with 0.)
        self.start_apps(files={"quorvan_webapp_trust.txt/keep": ""})

        async def logged_in_phone():
            phone = await self.ws()
            self.assertTrue(await self.auth(phone))
            await phone.close()
        asyncio.run(logged_in_phone())
        self.server.signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(60), 1, self.log())
        path = os.path.join(self.base, "quorvan_webapp_trust.txt")
        self.assertTrue(self.server.count("trusted addresses not written to %s" % path), self.log())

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
        # The web app's lines: the other threads' own (the log's database,
        # a probe of the client port) may come in meanwhile.
        before = self.server.count("WEBAPP::")
        closed = "WEBAPP::connection closed: %s" % PANEL
        closes = self.server.count(closed)
        asyncio.run(run())
        self.assertTrue(self.server.wait_for(closed, 10, times=closes + 1), self.log())
        for line in ("address not on the user's pages: 1/2/1", "bad message", "timer not on the user's pages"):
            self.assertEqual(self.server.count(line), 1, line + "\n" + self.log())
        self.assertLess(self.server.count("WEBAPP::") - before, 15, self.log())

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
