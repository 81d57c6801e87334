"""End-to-end: the text API and the websocket app server of the real binary.

Text API over TCP (dump, write, push to the other clients, several commands
in one segment) and over UDP (answers to the sender, pushes to other
senders). Websocket app server with a real RFC 6455 client (log-in right, wrong
and empty, value dump, write, pushes both ways, time-switch edit, a web user limited to its
pages) and raw frames (2031 and 2032 bytes, ping, close, unmasked). Values a
panel writes and frames from a simulated TP-UART bus are pushed to the apps
that asked for values, within their pages. A changed "quorvan_api.ini"
moves the text API to its new port and ends the idle connections.
"""
import asyncio
import json
import os
import socket
import struct
import sys
import unittest

import websockets

import msgids
import quorvan_server as qs
import qvclient as qv
import tpuart_sim

ARGS, REST = qs.parse_args()
UNITS = ("[Light]\nEis_Typ=1\nAddr_Write=1:2:3\n\n"
         "[Temp]\nEis_Typ=5\nAddr_Write=1:2:4\n\n"
         "[Setpoint]\nEis_Typ=5\nAddr_Write=16:0:1\n")
DIALOG = ("[Control_0]\nUseIt=1\nTyp=1\nName=Light\nAndroidPage=1\nEib_Unit_Name=Light\n\n"
          "[Control_1]\nUseIt=1\nTyp=1\nName=Temp\nAndroidPage=2\nEib_Unit_Name=Temp\n\n"
          "[Control_2]\nUseIt=1\nTyp=1\nName=Setpoint\nAndroidPage=2\nEib_Unit_Name=Setpoint\n")
TIMERS = ("[Timer_0]\nUseIt=1\nCaption=Garden\nTime_On_0=07:00:00\nTime_Off_0=08:00:00\n"
          "Eib_Unit_0=Light\nEib_Value_0=1\nOn_Off_Enable_0=1\n")
# Root sees every page, anna only page 2 (Temp and Setpoint).
WEBAPP = ("[Global]\nm_use_it=1\nm_port=%d\nm_str_passwd=secret\n\n"
          "[unit_0]\nuse_it=1\nm_str_username=anna\nm_str_passwd=pw\nm_str_pages=2\n")
STARTED = "SCRIPT::open"

wait_until = qs.wait_until
connect_tcp = qs.connect_tcp


class NulReader:
    """Splits what a TCP peer sends at the NUL bytes."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def next(self):
        while b"\0" not in self.buf:
            data = self.sock.recv(4096)
            if not data:
                raise AssertionError("connection closed")
            self.buf += data
        text, self.buf = self.buf.split(b"\0", 1)
        return text.decode()


def start_server(test, api, webapp, files=None, args=()):
    base = qs.make_base_dir(dict({
        "config_default/quorvan_eib_units.ini": UNITS,
        "config_default/quorvan_dlg_0.ini": DIALOG,
        "config_default/quorvan_api.ini": api,
        "config_default/quorvan_webapp.ini": webapp,
        "config_default/quorvan_timers.ini": TIMERS,
    }, **(files or {})))
    test.addCleanup(qs.remove_base_dir, base)
    server = qs.QuorvanServer(ARGS.binary, base, args).start()
    test.addCleanup(server.stop)
    return server.wait_ready()


def ws_frame(opcode, payload, masked=True):
    """One client frame, FIN set."""
    head = bytes([0x80 | opcode])
    n = len(payload)
    mask_bit = 0x80 if masked else 0
    if n <= 125:
        head += bytes([mask_bit | n])
    elif n <= 0xFFFF:
        head += bytes([mask_bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    key = b"\x11\x22\x33\x44"
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_frame(sock):
    """(opcode, payload) of one server frame, or None at the end of the stream."""
    def exact(n):
        data = b""
        while len(data) < n:
            part = sock.recv(n - len(data))
            if not part:
                return None
            data += part
        return data
    head = exact(2)
    if head is None:
        return None
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", exact(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", exact(8))[0]
    return head[0] & 0x0F, exact(n)


def message_of_size(size):
    """A JSON command of exactly `size` bytes that the server logs as unknown."""
    base = '{"cmd":"cmd_pad","pad":""}'
    return (base[:-2] + "x" * (size - len(base)) + '"}').encode()


class WsApp:
    """Websocket app helpers for a test case with a `ws_port`."""

    def ws_url(self):
        return "ws://127.0.0.1:%d/" % self.ws_port

    async def ws_connect(self):
        qs.connect_tcp(self.ws_port).close()  # the listener may open after the start-up line
        ws = await websockets.connect(self.ws_url(), ping_interval=None, close_timeout=1)
        self.assertEqual(json.loads(await ws.recv()), {"cmd": "cmd_on_accept", "value": "true"})
        return ws

    @staticmethod
    async def call(ws, **members):
        await ws.send(json.dumps(members))
        return json.loads(await ws.recv())

    async def collect_until(self, ws, cmd):
        out = []
        while True:
            msg = json.loads(await asyncio.wait_for(ws.recv(), 10))
            out.append(msg)
            if msg.get("cmd") == cmd and msg.get("start") == "false":
                return out

    async def login(self, user, passwd):
        ws = await self.ws_connect()
        self.assertEqual((await self.call(ws, cmd="cmd_request_auth", user=user, passwd=passwd))["value"], "true")
        return ws

    async def subscribe(self, ws):
        """Asks for every value, which also switches the pushes on."""
        await ws.send(json.dumps({"cmd": "cmd_request_update_all"}))
        return await self.collect_until(ws, "cmd_request_update_all")


class TextApiTcp(WsApp, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.api_port = qs.free_port()
        cls.ws_port = qs.free_port()

    def setUp(self):
        self.server = start_server(
            self, "[Global]\nm_use_it=1\nm_port=%d\n" % self.api_port,
            WEBAPP % self.ws_port)

    def api(self):
        sock = qs.connect_tcp(self.api_port)
        self.addCleanup(sock.close)
        return sock, NulReader(sock)

    def served(self, sock, reader):
        """Returns once the client's request is answered: the server counts
        it among those its pushes reach (the accept lines of one host come a
        minute apart, so they cannot tell)."""
        sock.sendall(b"cmd_req_update:1")
        return [reader.next() for _ in range(3)]

    def test_dump_write_and_push(self):
        a, ra = self.api()
        b, rb = self.api()
        self.served(b, rb)
        a.sendall(b"cmd_req_update:1")
        self.assertEqual([ra.next() for _ in range(3)],
                         ["cmd_knx_write:1/2/3=0.000000", "cmd_knx_write:1/2/4=0.000000",
                          "cmd_knx_write:16/0/1=0.000000"])
        # Two commands in one segment: both are served, the other client
        # hears of both, the writer of neither.
        a.sendall(b"cmd_knx_write:1/2/4=21.5\r\ncmd_knx_write:1 2 3=1\n")
        self.assertEqual(rb.next(), "cmd_knx_write:1/2/4=21.500000")
        self.assertEqual(rb.next(), "cmd_knx_write:1/2/3=1.000000")
        # The table has the writes once routing has taken them, which a
        # loaded host may do after the writer's next request: the writer
        # asks until its answer shows both (a push of its own writes among
        # the answers would never let one come whole).
        dump = ["cmd_knx_write:1/2/3=1.000000", "cmd_knx_write:1/2/4=21.500000", "cmd_knx_write:16/0/1=0.000000"]

        def dumped():
            a.sendall(b"cmd_req_update:1\n")
            return [ra.next() for _ in range(3)] == dump
        self.assertTrue(wait_until(dumped))
        a.sendall(b"cmd_req_update:")
        a.sendall(b"cmd_req_update:x")
        self.assertEqual(ra.next(), "cmd_knx_write:1/2/3=1.000000")
        self.assertEqual(ra.next(), "cmd_knx_write:1/2/4=21.500000")

    def test_commands_cut_by_a_full_receive_buffer_stay_whole(self):
        # 200 writes in one go overrun the server's receive buffer, which then
        # ends inside a command; that command must wait for its rest.
        a, _ = self.api()
        b, rb = self.api()
        self.served(b, rb)
        a.sendall(b"cmd_knx_write:1/2/4=21.5\0" * 200)
        self.assertEqual({rb.next() for _ in range(200)}, {"cmd_knx_write:1/2/4=21.500000"})
        self.assertEqual(self.server.count("API::on_data_read_server -"), 0)

    def test_refused_commands_are_logged(self):
        a, _ = self.api()
        cases = [(b"cmd_req_update", "API::on_data_read_server - unknown command"),
                 (b"cmd_knx_write:1/2=1", "API::on_data_read_server - invalid address"),
                 (b"cmd_knx_write:9/9/9=1", "API::on_data_read_server - unknown address"),
                 (b"cmd_knx_write:1/2/3=nan", "API::on_data_read_server - invalid value")]
        for text, line in cases:
            before = self.server.count(line)
            a.sendall(text + b"\0")
            self.assertTrue(self.server.wait_for(line, 10, before + 1), text)

    def test_changed_file_moves_the_server_and_ends_idle_clients(self):
        idle, _ = self.api()
        self.assertTrue(qs.wait_until(lambda: self.server.count("API::accept new connection") >= 1))
        new_port = qs.free_port()
        path = os.path.join(self.server.base_dir, "config_default", "quorvan_api.ini")
        qs.write(path, "[Global]\nm_use_it=1\nm_port=%d\n" % new_port)
        qs.touch_later(path)
        log = lambda: "\n".join(self.server.output())
        self.assertTrue(self.server.wait_for("quorvan_api.ini changed, reloading...", 20), log())
        # The connection belongs to the old server: it ends, and the new
        # port serves at once.
        idle.settimeout(10)
        self.assertEqual(idle.recv(16), b"")
        sock = qs.connect_tcp(new_port)
        self.addCleanup(sock.close)
        sock.sendall(b"cmd_req_update:1")
        self.assertEqual(NulReader(sock).next(), "cmd_knx_write:1/2/3=0.000000")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.api_port), timeout=5).close()
        self.assertEqual(self.server.count("API::error Threads still running!"), 0, log())
        self.assertIsNone(self.server.proc.poll())

    def test_websocket_login_dump_write_and_pushes(self):
        async def run():
            ws = await self.ws_connect()
            for passwd in ("wrong", ""):
                reply = await self.call(ws, cmd="cmd_request_auth", user="root", passwd=passwd)
                self.assertEqual(reply, {"cmd": "cmd_auth_response", "value": "false"}, passwd)
            reply = await self.call(ws, cmd="cmd_request_auth", user="root", passwd="secret")
            self.assertEqual(reply["value"], "true")
            await ws.send(json.dumps({"cmd": "cmd_request_update_all"}))
            dump = await self.collect_until(ws, "cmd_request_update_all")
            self.assertEqual([(m["addr"], m["value"]) for m in dump[:-1]],
                             [("1/2/3", "0"), ("1/2/4", "0.000000"), ("16/0/1", "0.000000")])
            # A value the text API writes reaches the app.
            a, ra = self.api()
            a.sendall(b"cmd_knx_write:1/2/4=21.5\0")
            push = json.loads(await asyncio.wait_for(ws.recv(), 10))
            self.assertEqual(push, {"cmd": "cmd_knx_write", "addr": "1/2/4", "value": "21.500000"})
            # A value the app writes reaches the text API; an internal
            # address is echoed to the app as sent.
            await ws.send(json.dumps({"cmd": "cmd_knx_write", "addr": "1_2_3", "value": "1"}))
            self.assertEqual(ra.next(), "cmd_knx_write:1/2/3=1.000000")
            echo = await self.call(ws, cmd="cmd_knx_write", addr="16/0/1", value="22.5")
            self.assertEqual(echo, {"cmd": "cmd_knx_write", "addr": "16/0/1", "value": "22.5"})
            await ws.close()
        asyncio.run(run())
        self.assertNotIn("secret", "\n".join(self.server.output()))

    def test_web_user_sees_only_its_pages(self):
        async def run():
            ws = await self.ws_connect()
            self.assertEqual((await self.call(ws, cmd="cmd_request_auth", user="anna", passwd="pw"))["value"], "true")
            await ws.send(json.dumps({"cmd": "cmd_request_config"}))
            config = await self.collect_until(ws, "cmd_request_config")
            self.assertEqual(config[0], {"cmd": "cmd_request_config", "start": "true"})
            self.assertEqual([m["str_name"] for m in config[1:-1]], ["Temp", "Setpoint"])
            await ws.send(json.dumps({"cmd": "cmd_request_update_all"}))
            dump = await self.collect_until(ws, "cmd_request_update_all")
            self.assertEqual([m["addr"] for m in dump[:-1]], ["1/2/4", "16/0/1"])
            # Light is on page 1 only: anna may not write it.
            await ws.send(json.dumps({"cmd": "cmd_knx_write", "addr": "1/2/3", "value": "1"}))
            await ws.close()
        asyncio.run(run())
        self.assertTrue(self.server.wait_for("address not on the user's pages", 10))

    def test_time_switch_edit_is_saved_and_bound_to_the_pages(self):
        timers = os.path.join(self.server.base_dir, "config_default", "quorvan_timers.ini")

        def timers_text():
            with open(timers, encoding="utf-8", errors="replace") as f:
                return f.read()

        point = dict(cmd="cmd_clock_write", group="0", index="0", time_on_h="6", time_on_m="30",
                     time_off_h="22", time_off_m="15", weekday_0="true", weekday_2="true")

        async def run():
            # No control of anna's pages shows program 0: refused, file untouched.
            ws = await self.ws_connect()
            self.assertEqual((await self.call(ws, cmd="cmd_request_auth", user="anna", passwd="pw"))["value"], "true")
            await ws.send(json.dumps(point))
            await ws.close()
            self.assertTrue(self.server.wait_for("WEBAPP::on_websock_message - timer not on the user's pages", 10))
            self.assertIn("Time_On_0=07:00:00", timers_text())
            ws = await self.ws_connect()
            self.assertEqual((await self.call(ws, cmd="cmd_request_auth", user="root", passwd="secret"))["value"], "true")
            await ws.send(json.dumps(dict(point, group="32")))
            await ws.send(json.dumps(point))
            await ws.close()
        asyncio.run(run())
        self.assertTrue(self.server.wait_for("WEBAPP::on_websock_message - invalid timer num", 10))
        self.assertTrue(qs.wait_until(lambda: "Time_On_0=06:30:00" in timers_text(), 10), timers_text())
        text = timers_text()
        self.assertIn("Time_Off_0=22:15:00", text)
        self.assertIn("WeekDays_0=5\n", text)

    def test_command_before_login_and_repeated_failures_end_the_connection(self):
        async def run():
            ws = await self.ws_connect()
            await ws.send(json.dumps({"cmd": "cmd_request_update"}))
            with self.assertRaises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 10)
            ws = await self.ws_connect()
            for _ in range(5):
                await ws.send(json.dumps({"cmd": "cmd_request_auth", "passwd": "guess"}))
                self.assertEqual(json.loads(await ws.recv())["value"], "false")
            with self.assertRaises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 10)
        asyncio.run(run())
        self.assertTrue(self.server.wait_for("WEBAPP::ON_WEBSOCK_MESSAGE - ERROR NOT AUTHENTICATED", 5))

    def raw_ws(self):
        sock = qs.connect_tcp(self.ws_port)
        self.addCleanup(sock.close)
        sock.settimeout(10)
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += sock.recv(1)
        self.assertIn(b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", head)
        self.assertEqual(read_frame(sock)[0], 1)  # cmd_on_accept
        return sock

    def test_raw_frames(self):
        sock = self.raw_ws()
        sock.sendall(ws_frame(1, b'{"cmd":"cmd_request_auth","passwd":"secret"}'))
        self.assertIn(b'"true"', read_frame(sock)[1])
        sock.sendall(ws_frame(1, message_of_size(2031)))
        self.assertTrue(self.server.wait_for("unknown command: cmd_pad", 10))
        sock.sendall(ws_frame(9, b"hi"))
        self.assertEqual(read_frame(sock), (0xA, b"hi"))
        sock.sendall(ws_frame(8, b"\x03\xe8"))
        self.assertEqual(read_frame(sock), (8, b"\x03\xe8"))
        self.assertIsNone(read_frame(sock))

        # A message above the limit is told with close code 1009 (too big).
        cases = [(ws_frame(1, message_of_size(2032)), "WEBAPP::error message too long: 2032!", (8, b"\x03\xf1")),
                 (ws_frame(1, b'{"cmd":"x"}', masked=False), "WEBAPP::error unmasked frame", None)]
        for frame, line, close in cases:
            sock = self.raw_ws()
            sock.sendall(frame)
            if close is not None:
                self.assertEqual(read_frame(sock), close, line)
            self.assertIsNone(read_frame(sock), line)
            self.assertTrue(self.server.wait_for(line, 5), line)


class AppPushes(WsApp, unittest.TestCase):
    """Values a panel and the KNX bus change reach the apps that asked for them."""

    def setUp(self):
        tmp = qs.make_base_dir()
        self.addCleanup(qs.remove_base_dir, tmp)
        link = os.path.join(tmp, "ttyKNX")
        self.sim = tpuart_sim.TpUartSim(link)
        self.addCleanup(self.sim.close)
        self.ws_port = qs.free_port()
        self.port = qs.free_port()
        self.server = start_server(self, "[Global]\nm_use_it=0\n", WEBAPP % self.ws_port, {
            "config_default/quorvan_network.ini": "[Network]\nPW_Server=\nCryptoMode=0\n",
            "config_default/quorvan_eibd.ini": "[Global]\nUseEibd=1\nUartMode=0\n[Serial]\nCommPort=%s\n" % link,
        }, ["-port", str(self.port)])

    def test_panel_and_bus_values_are_pushed_by_page(self):
        async def run():
            root = await self.login("root", "secret")
            anna = await self.login("anna", "pw")
            silent = await self.login("root", "secret")  # never asks for values
            await self.subscribe(root)
            await self.subscribe(anna)
            self.assertTrue(qs.wait_until(lambda: self.sim.resets >= 1))
            panel = qv.connect(self.port)
            self.addCleanup(panel.close)
            panel.send(msgids.NetVar, qv.netvar((1, 2, 3), 1))
            self.assertEqual(json.loads(await asyncio.wait_for(root.recv(), 10)),
                             {"cmd": "cmd_knx_write", "addr": "1/2/3", "value": "1"})
            # 21.5 as a 2-byte KNX float (mantissa 1075, exponent 1).
            self.sim.inject(tpuart_sim.group_frame((1, 1, 20), (1, 2, 4), 2, data=bytes([0x0C, 0x33])))
            temp = {"cmd": "cmd_knx_write", "addr": "1/2/4", "value": "21.500000"}
            self.assertEqual(json.loads(await asyncio.wait_for(root.recv(), 10)), temp)
            # Light is not on anna's pages: her first push is the temperature.
            self.assertEqual(json.loads(await asyncio.wait_for(anna.recv(), 10)), temp)
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(silent.recv(), 0.5)
            for ws in (root, anna, silent):
                await ws.close()
        asyncio.run(run())


class TextApiUdp(unittest.TestCase):
    def test_udp_answers_the_sender_and_pushes_to_other_peers(self):
        api_port = qs.free_port(socket.SOCK_DGRAM)
        ws_port = qs.free_port()
        server = start_server(self, "[Global]\nm_use_it=1\nm_port=%d\nm_protokoll_net=1\nm_peers=127.0.0.1\n" % api_port,
                              "[Global]\nm_use_it=1\nm_port=%d\n" % ws_port)
        self.assertTrue(server.wait_for("API::thread_socket_read_udp - enter", 10))
        self.assertTrue(qs.wait_until(lambda: qs.udp_port_bound(api_port)), "the text API's UDP socket is not bound")
        self.assertTrue(server.wait_for("WEBAPP::warning - user root has no password", 10))
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for s in (a, b):
            self.addCleanup(s.close)
            s.settimeout(10)
        b.sendto(b"cmd_req_update:1", ("127.0.0.1", api_port))
        self.assertEqual([b.recv(4096) for _ in range(3)][0], b"cmd_knx_write:1/2/3=0.000000\0")
        a.sendto(b"cmd_knx_write:1/2/4=7", ("127.0.0.1", api_port))
        self.assertEqual(b.recv(4096), b"cmd_knx_write:1/2/4=7.000000\0")

        qs.connect_tcp(ws_port).close()  # the listener may open after the log line

        async def run():
            ws = await websockets.connect("ws://127.0.0.1:%d/" % ws_port, ping_interval=None, close_timeout=1)
            await ws.recv()
            await ws.send(json.dumps({"cmd": "cmd_request_auth"}))
            self.assertEqual(json.loads(await ws.recv())["value"], "true")
            await ws.close()
        asyncio.run(run())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
