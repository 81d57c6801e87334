"""End-to-end: every door keeps what it takes, on the way to the KNX bus.

The real quorvan4 on the simulated TP-UART chip of tests/support/tpuart_sim.py;
a web app user and a text API client each write rising values to a 4-byte
unit of their own, each write followed by a request the server answers on
the same connection, so a write counts as answered once that answer came
(the server serves a connection's requests in order). Across a
re-initialisation every answered write is on the line, in order, although
the server's doors take writes while it has the daemons closed; across a
SIGTERM on a slow line every answered write is on the line, the writes the
stop no longer takes are refused in each protocol's way, and the program
ends with status 0.
"""
import signal
import threading

import knx_e2e_test as knx
import quorvan_server as qs
import tpuart_sim
import web_user

# The units: a marker that starts every value dump of the text API (nobody
# writes it, so it is never pushed), the web user's and the API client's
# 4-byte units, and the internal address whose write the web app echoes to
# its writer.
WEB = (1, 6, 1)
API = (1, 6, 2)
ECHO = (16, 0, 1)
MARKER = "cmd_knx_write:31/7/255="
UNITS = ("[Marker]\nEis_Typ=1\nAddr_Write=31:7:255\n\n"
         "[Lamp]\nEis_Typ=1\nAddr_Write=1:2:3\nRead=1\n\n"
         "[Web]\nEis_Typ=11\nAddr_Write=1:6:1\n\n"
         "[Api]\nEis_Typ=11\nAddr_Write=1:6:2\n\n"
         "[Echo]\nEis_Typ=11\nAddr_Write=16:0:1\n")
UNIT_COUNT = 5
WEBAPP = "[Global]\nm_use_it=1\nm_port=%d\nm_str_passwd=secret\n"
API_FILE = "[Global]\nm_use_it=1\nm_port=%d\nm_protokoll_net=0\n"


line_values = tpuart_sim.written_values


class Writer(threading.Thread):
    """Writes 1, 2, 3, ... to its unit until told to stop, each write
    followed by a request the server answers. `answered`: the values whose
    answer came and that the server did not refuse; `refused`: those it
    refused. A connection the server closes is made anew unless the server
    stops. At most `ahead` answered writes wait for the line."""

    def __init__(self, port, sim, addr, ahead):
        super().__init__(daemon=True)
        self.port, self.sim, self.addr, self.ahead = port, sim, addr, ahead
        self.answered, self.refused = [], []
        self.connections = 0
        self.stopping = threading.Event()  # the test: no more connections, the server stops
        self.done = threading.Event()      # the test: stop writing
        self.error = None
        self.sock = None

    def run(self):
        v = 0
        try:
            while not self.done.is_set():
                if self.sock is None:
                    if self.stopping.is_set():
                        return
                    self.sock = self.connect()
                    if self.sock is None:
                        continue
                    self.connections += 1
                v += 1
                while not self.may_write() and not self.done.is_set():
                    self.done.wait(0.01)  # the pace of looking at the line, not a wait for an event
                try:
                    outcome = self.write(v)
                except (OSError, RuntimeError):
                    outcome = None  # the connection ended: the write is not answered
                if outcome is None:
                    self.sock.close()
                    self.sock = None
                elif outcome:
                    self.answered.append(v)
                else:
                    self.refused.append(v)
        except Exception as e:  # noqa: BLE001 - said by the test
            self.error = e
        finally:
            if self.sock:
                self.sock.close()

    def may_write(self):
        values = line_values(self.sim.frames, self.addr)
        on_line = values[-1] if values else 0
        return sum(1 for a in self.answered[-self.ahead:] if a > on_line) < self.ahead

    def connect(self):
        try:
            return self.open()
        except (OSError, RuntimeError, AssertionError):
            return None


class WebWriter(Writer):
    def open(self):
        return web_user.connect(self.port, timeout=10)

    def write(self, v):
        """True when answered, False when refused, None when the connection ended."""
        self.sock.sendall(web_user.ws_write(self.addr, v) + web_user.ws_write(ECHO, v))
        refused = False
        while True:
            m = web_user.read_message(self.sock)
            if m is None:
                return None
            if m.get("cmd") != "cmd_knx_write":
                continue
            if m.get("addr") == "%d/%d/%d" % self.addr:
                # Nobody else writes the unit and this user asks for no
                # pushes: its value comes only as the refusal, the value
                # it keeps.
                refused = True
            elif m.get("addr") == "%d/%d/%d" % ECHO:
                # The echo of the write, or the refused write's kept value,
                # an earlier one.
                return not refused and m.get("value") == str(v)


class ApiWriter(Writer):
    def open(self):
        s = qs.connect_tcp(self.port, timeout=5)
        s.settimeout(10)
        self.buf = b""
        return s

    def text(self):
        while b"\0" not in self.buf:
            part = self.sock.recv(65536)
            if not part:
                return None
            self.buf += part
        t, self.buf = self.buf.split(b"\0", 1)
        return t.decode()

    def write(self, v):
        """True when answered, False when refused, None when the connection ended."""
        own = "cmd_knx_write:%d/%d/%d=" % self.addr
        self.sock.sendall(("%s%d\ncmd_req_update:1\n" % (own, v)).encode())
        refused = False
        while True:
            t = self.text()
            if t is None:
                return None
            if t.startswith(MARKER):
                # The dump that answers the request: one send, one text per unit.
                for _ in range(UNIT_COUNT - 1):
                    if self.text() is None:
                        return None
                return not refused
            if t.startswith(own):
                # Nobody else writes the unit: outside a dump its value
                # comes only as the refusal, the value it keeps.
                refused = True


class DoorsCase(knx.TpUartCase):
    def extra_files(self):
        self.ws_port = qs.free_port()
        self.api_port = qs.free_port()
        return {"config_default/quorvan_eib_units.ini": UNITS,
                "config_default/quorvan_webapp.ini": WEBAPP % self.ws_port,
                "config_default/quorvan_api.ini": API_FILE % self.api_port,
                # The line takes a frame as soon as the chip confirms it.
                "config_default/quorvan_eibd.ini": knx.eibd_ini("UartMode=0\nTpUartSleeptime=0\n",
                                                                "CommPort=%s\n" % self.sim_link)}

    def start_writers(self, ahead):
        """The web user and the API client, each at most `ahead` answered
        writes ahead of the line."""
        self.assertTrue(self.server.wait_for("EIBD_UART::serial line %s up" % self.link, 30), self.server.log())
        web = WebWriter(self.ws_port, self.sim, WEB, ahead)
        api = ApiWriter(self.api_port, self.sim, API, ahead)
        for w in (web, api):
            self.addCleanup(w.done.set)
            w.start()
        return web, api

    def assert_answered_on_the_line(self, writers, timeout=60):
        for w in writers:
            w.done.set()
            w.join(30)
            self.assertIsNone(w.error)
            self.assertGreater(len(w.answered), 0)
            wanted = set(w.answered)
            on_line = lambda: set(line_values(self.sim.frames, w.addr))
            self.assertTrue(self.wait(lambda: wanted <= on_line(), timeout),
                            "%s: %d of %d answered writes missing, e.g. %s\n%s" % (
                                w.addr, len(wanted - on_line()), len(wanted), sorted(wanted - on_line())[:10],
                                self.server.tail()))
            values = line_values(self.sim.frames, w.addr)
            self.assertEqual(values, sorted(values), "%s: out of order on the line" % (w.addr,))

    def test_writes_across_a_reinitialisation_all_reach_the_line_in_order(self):
        web, api = self.start_writers(300)
        self.assertTrue(self.wait(lambda: len(web.answered) > 20 and len(api.answered) > 20), self.server.tail())
        self.client = knx.qv.connect(self.port, timeout=10).served()
        self.client.send(knx.msgids.Req_Reinit)
        # The re-initialisation closes the app servers, and with them the
        # connections; each writer connects again and goes on.
        self.assertTrue(self.server.wait_for("EIBD_UART::INIT_EIB_COMMUNICATION", 60, times=2), self.server.log())
        self.assertTrue(self.wait(lambda: web.connections >= 2 and api.connections >= 2, 30), self.server.tail())
        counts = (len(web.answered), len(api.answered))
        self.assertTrue(self.wait(lambda: len(web.answered) > counts[0] + 20 and len(api.answered) > counts[1] + 20),
                        self.server.tail())
        self.assert_answered_on_the_line((web, api))
        self.assertEqual(web.refused + api.refused, [])
        self.assertEqual(self.server.count("SendNetvar_Intern - buffer overflow"), 0, self.server.tail())

    def test_writes_across_a_stop_reach_the_line_or_are_refused(self):
        # A slow line: the stop sends what waits for it for a while, and the
        # web app and the API are still open meanwhile.
        self.sim.delay = 0.04
        web, api = self.start_writers(30)
        self.assertTrue(self.wait(lambda: len(web.answered) > 40 and len(api.answered) > 40, 60), self.server.tail())
        for w in (web, api):
            w.stopping.set()
        self.server.signal(signal.SIGTERM)
        code = self.server.wait_exit(90)
        for w in (web, api):
            w.done.set()
            w.join(30)
            self.assertFalse(w.is_alive())
        self.assertEqual(code, 0, self.server.tail())
        self.assert_answered_on_the_line((web, api), timeout=5)
        # What the doors took after the stop began was refused, each in its
        # protocol's way, and said.
        self.assertGreater(len(web.refused) + len(api.refused), 0, self.server.tail())
        self.assertEqual(self.server.count("refused: the server is stopping"),
                         (1 if web.refused else 0) + (1 if api.refused else 0), self.server.tail())


if __name__ == "__main__":
    knx.main()
