"""End-to-end: a client that logs in, does what it is refused, leaves and
comes back, again and again and from several connections at once, costs no
more log lines than one connection would: its lines count for its user and
address across connections, the first of each kind with its text, then one
a minute with a count. A panel at another address meanwhile has its own
lines, on the client port, the web app and the text API alike. A user
looping over 4,000 addresses costs what one address would.

The loop comes from 127.0.0.3, the panel from 127.0.0.2 (on the loopback
every 127.x address is a host of its own to the server). The fixtures are
those of security_test.py.
"""
import asyncio
import json
import sys
import threading
import time
import unittest

import websockets

import door_crowd
import msgids
import qvclient as qv
import security_test as st

PASSWORD = st.PASSWORD
PANEL = st.PANEL
ATTACKER = st.ATTACKER
# How long each loop runs, and how many connections it keeps going at once.
LOOP_SECONDS = 3.0
LOOPERS = 4
# A type no part of the server serves.
UNSERVED_TYPE = 999
# A panel whose command marks how far the server's lines have been read.
MARKER = "127.0.0.9"
MARK = "Network_Msg::Logic_Gui_Dbg_Disable"


class Panel(qv.QvClient):
    """A client over a connection that security_test.tcp made (its local
    ports lie apart from those the servers of other tests are given)."""

    def __init__(self, sock):
        self.cipher = qv.Cipher()
        self.sock = sock
        self._buf = b""


def loop_threads(round_once):
    """Runs round_once from LOOPERS threads for LOOP_SECONDS; the rounds done."""
    done = []
    deadline = time.monotonic() + LOOP_SECONDS

    def looper():
        while time.monotonic() < deadline:
            round_once()
            done.append(1)
    threads = [threading.Thread(target=looper) for _ in range(LOOPERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return len(done)


class ReconnectLoop(st.AppServer):
    def settled(self, names):
        """Every connection's thread has ended, the marking panel's aside:
        its lines are written."""
        pid = self.server.proc.pid
        keep = {"NET client": 1 if hasattr(self, "marker") else 0}

        def ended():
            running = st.thread_names(pid)
            return all(running.count(n) <= keep.get(n, 0) for n in names)
        self.assertTrue(st.wait_until(ended, 60), self.log())

    def mark(self):
        """Returns once every line the server wrote before is read here: a
        line a panel's command always costs comes after them."""
        if not hasattr(self, "marker"):
            self.marker = self.client(source=MARKER)
        count = self.server.count(MARK)
        self.marker.send(msgids.Logic_Gui_Dbg_Disable)
        self.assertTrue(self.server.wait_for(MARK, 10, times=count + 1), self.log())

    def lines_of(self, loop, names):
        """The lines the server logged while `loop` ran, and its rounds. The
        log database's own lines are left out: on a loaded host its start
        may end during the loop, and its queue of the loop's messages may
        overflow meanwhile, each said in a line of its own."""
        self.settled(names)
        self.mark()
        before = len(self.server.output())
        rounds = loop()
        self.settled(names)
        self.mark()
        return [line for line in self.server.output()[before:] if MARK not in line and "LOGD" not in line], rounds

    def heard(self, texts, act):
        """Each of the texts is logged once more after act() than before."""
        counts = {t: self.server.count(t) for t in texts}
        act()
        for t, n in counts.items():
            self.assertTrue(self.server.wait_for(t, 10, times=n + 1), t + "\n" + self.log())

    def assertFewLines(self, lines, rounds, most, texts):
        text = "\n".join(lines)
        self.assertGreaterEqual(rounds, 20, text)
        self.assertLessEqual(len(lines), most, "%d rounds\n%s" % (rounds, text))
        for t in texts:  # the first of each kind keeps its text
            self.assertEqual(text.count(t), 1, t + "\n" + text)

    def test_the_client_port(self):
        self.start_apps()
        self.client().close()  # the panel in service has logged in before
        refused = "unknown msg.typ: %d" % UNSERVED_TYPE

        def round_once():
            c = Panel(st.tcp(self.port, ATTACKER))
            try:
                self.assertEqual(c.check_password(PASSWORD), msgids.CheckPassword_Ok)
                c.send(UNSERVED_TYPE)
                c.wait_for(msgids.Unknown_Msg_Typ)
                c.send_raw(qv.frame(msgids.DummyTGM, cob_id=7))  # a header that is none
                c.send(msgids.LogOff)
                st.closed_by_server(c.sock)
            finally:
                c.close()
        lines, rounds = self.lines_of(lambda: loop_threads(round_once), ["NET client"])
        self.assertFewLines(lines, rounds, 12, [refused, "NETWORK_SVR::unknown cob_id: 7", "Network_Msg::LogOff",
                                                "connection closed: %s" % ATTACKER])
        # The panel is heard: a new connection of its address, and what it
        # is refused, whatever the loop was refused meanwhile.
        def panel():
            c = self.client()
            c.send(UNSERVED_TYPE - 1)
            c.wait_for(msgids.Unknown_Msg_Typ)
            c.close()
        self.heard(["NETWORK_SVR::accept new connection from %s" % PANEL, "unknown msg.typ: %d" % (UNSERVED_TYPE - 1)],
                   panel)

    def test_the_web_app(self):
        # tom sees page 1: the alarm switch and the time switch, each behind
        # a PIN; U1 (page 2) and timer 1 are not his.
        self.start_apps("[unit_0]\nuse_it=1\nm_str_username=tom\nm_str_passwd=pw\nm_str_pages=1\n")
        write = lambda **m: json.dumps(dict({"cmd": "cmd_knx_write", "value": "5"}, **m))
        clock = lambda group, index: json.dumps({"cmd": "cmd_clock_write", "group": group, "index": index})
        # One frame of each kind of refusal that needs no secret.
        frames = [
            ("no json", "bad message"),
            (json.dumps({"cmd": "cmd_nonsense"}), "unknown command: cmd_nonsense"),
            (write(addr="1/2"), "invalid address: 1/2"),
            (write(addr="1/2/1", value="nan"), "invalid value: nan"),
            (write(addr="1/2/1"), "address not on the user's pages: 1/2/1"),
            (write(addr="2/0/1"), "address needs the PIN of its control: 2/0/1"),
            (clock("99", "0"), "invalid timer num"),
            (clock("1", "0"), "timer not on the user's pages"),
            (clock("0", "0"), "timer needs the PIN of its control"),
        ]

        async def ws(source):
            sock = st.tcp(self.ws_port, source)
            conn = await websockets.connect("ws://127.0.0.1:%d/" % self.ws_port, sock=sock, ping_interval=None,
                                            close_timeout=5, open_timeout=10)
            await conn.recv()  # cmd_on_accept
            return conn

        async def panel(probe=None):
            conn = await ws(PANEL)
            self.assertTrue(await self.auth(conn))
            if probe:
                await conn.send(json.dumps({"cmd": probe}))
            await conn.close()

        async def loop():
            deadline = time.monotonic() + LOOP_SECONDS
            rounds = []

            async def looper():
                while time.monotonic() < deadline:
                    conn = await ws(ATTACKER)
                    self.assertTrue(await self.auth(conn, "tom", "pw"))
                    for f, _ in frames:
                        await conn.send(f)
                    await conn.close()  # answered once the frames before it are handled
                    rounds.append(1)
            await asyncio.gather(*(looper() for _ in range(LOOPERS)))
            return len(rounds)

        asyncio.run(panel())  # the phone in service has logged in before
        lines, rounds = self.lines_of(lambda: asyncio.run(loop()), ["WEBAPP client"])
        self.assertFewLines(lines, rounds, 18, [t for _, t in frames] + ["WEBAPP::close event",
                                                                          "connection closed: %s" % ATTACKER])
        self.heard(["WEBAPP::accept new connection from %s" % PANEL, "unknown command: cmd_panel_probe"],
                   lambda: asyncio.run(panel("cmd_panel_probe")))

    def test_the_web_app_from_4000_addresses(self):
        # tom logs in from 4,000 addresses in turn, 8 at a time, writes what
        # is not on his pages and leaves. His lines count for him, wherever
        # he comes from, and those about addresses within their bound for all
        # of them together: before, each address had lines of its own (15,784
        # lines in 30 s from 4,000 addresses).
        self.start_apps("[unit_0]\nuse_it=1\nm_str_username=tom\nm_str_passwd=pw\nm_str_pages=2\n")
        addresses = door_crowd.hosts(4000, first=20)
        write = door_crowd.ws_frame({"cmd": "cmd_knx_write", "addr": "2/0/1", "value": "1"})
        ping = door_crowd.ws_frame({"cmd": "cmd_request_config_page", "num_page": "99"})

        def loop():
            done = []

            def tom(first):
                for source in addresses[first::8]:
                    s = door_crowd.ws_open(self.ws_port, source)
                    try:
                        if door_crowd.ws_log_in(s, "tom", "pw") != "true":
                            continue
                        # The ping is answered once the write was refused.
                        done.append(door_crowd.ws_until(s, write + ping, b'"start":"false"'))
                    finally:
                        s.close()
            threads = [threading.Thread(target=tom, args=(k,)) for k in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return sum(done)
        lines, rounds = self.lines_of(loop, ["WEBAPP client"])
        self.assertEqual(rounds, len(addresses))
        self.assertLessEqual(len(lines), 30, "\n".join(lines))
        self.assertEqual("\n".join(lines).count("address not on the user's pages: 2/0/1"), 1, "\n".join(lines))

    def test_the_text_api(self):
        self.start_apps()

        def round_once():
            s = st.tcp(self.api_port, ATTACKER)
            try:
                s.sendall(b"cmd_nonsense:1\0cmd_knx_write:9/9/9=1\0")
            except OSError:
                pass  # given way to a newer connection of the loop
            finally:
                s.close()
        lines, rounds = self.lines_of(lambda: loop_threads(round_once), ["API client"])
        self.assertFewLines(lines, rounds, 8, ["unknown address", "accept new connection from %s" % ATTACKER,
                                               "connection closed: %s" % ATTACKER])
        # The panel's own refusal is heard, whatever the loop's was.
        self.heard(["API::on_data_read_server - unknown address"],
                   lambda: self.api(PANEL).sendall(b"cmd_knx_write:9/9/8=1\0"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + st.REST)
