"""End-to-end: the client server and the dispatcher of the real quorvan4.

Version and password check in the three cipher modes, the log-in gate, the
answer at the cap of logged-in connections, value writes and their echo,
the value dump, trace and debug switches, unknown types, demonstration
mode, and a table of malformed input after which a good client is still
served.
"""
import hashlib
import os
import socket
import struct
import sys
import time
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv

ARGS, REST = qs.parse_args()
UNITS = "[Light]\nEis_Typ=1\nAddr_Write=1:1:1\n\n[Setpoint]\nEis_Typ=1\nAddr_Write=16:0:1\n"
PASSWORD = "s3cret-pw"
SERVICE_CODE = "40917309"
RELEASE = qs.release_level(ARGS.build)


class ClientServer(unittest.TestCase):
    def setUp(self):
        self.base = qs.make_base_dir({"config_default/quorvan_eib_units.ini": UNITS})
        self.pad, self.key = qv.write_key_file(self.base)
        self.server = None
        self.clients = []

    def tearDown(self):
        qs.end_run(self.base, self.server, self.clients)

    def start(self, mode=0, password=PASSWORD, args=(), network=""):
        qs.write(os.path.join(self.base, "config_default/quorvan_network.ini"),
                 "[Network]\nCryptoMode=%d\nPW_Server=%s\nEncryptPassword=1\n%s" % (mode, password, network))
        self.port = qs.free_port()
        self.mode = mode
        self.server = qs.start_server(ARGS.binary, self.base, ["-port", str(self.port)] + list(args))
        return self.server

    def connect(self, login=True):
        c = qv.connect(self.port, cipher=qv.Cipher(self.mode, self.pad, self.key))
        self.clients.append(c)
        if login:
            self.assertEqual(c.check_password(PASSWORD), msgids.CheckPassword_Ok)
        return c

    def assert_served(self):
        c = self.connect(login=False)
        c.send(msgids.ReqVersion)
        self.assertEqual(c.wait_for(msgids.ReqVersion_Ok)[:5], b"LINUX")
        self.assertIsNone(self.server.proc.poll())

    def test_version_password_and_gate_in_every_cipher_mode(self):
        for mode in (0, 1, 2):
            with self.subTest(mode=mode):
                if self.server:
                    self.server.stop()
                self.start(mode)
                c = self.connect(login=False)
                c.send(msgids.ReqVersion)
                rec = c.wait_for(msgids.ReqVersion_Ok)
                self.assertEqual(len(rec), 128)
                self.assertEqual(rec[0:6], b"LINUX\0")
                self.assertEqual(rec[32:37], b"5.308" if RELEASE == 5308 else b"5.403")
                # Nothing but version, password check and keep-alive before the log-in.
                c.send(msgids.ReqEibUpdate)
                c.send(999)
                self.assertTrue(c.expect_none(msgids.ReqEibUpdate_Ok, 1.0))
                self.assertTrue(self.server.wait_for("before log-in refused", 10), self.server.log())
                self.assertEqual(c.check_password("wrong"), msgids.CheckPassword_Error)
                # Said once for the connection, however much it sends.
                self.assertEqual(self.server.count("before log-in refused"), 1)
                self.assertEqual(c.check_password(PASSWORD), msgids.CheckPassword_Ok)
                c.send(msgids.ReqEibUpdate)
                c.wait_for(msgids.ReqEibUpdate_Ok)
                # A message larger than a password check, sent right behind the
                # check, waits for its answer instead of ending the connection.
                e = self.connect(login=False)
                e.send(msgids.CheckPassword, qv.text_field(PASSWORD))
                e.send(msgids.ReqVersion, b"\0" * 100)
                self.assertEqual(e.wait_for(msgids.ReqVersion_Ok)[0:6], b"LINUX\0")
                # The published service code is off unless a file sets it.
                d = self.connect(login=False)
                self.assertEqual(d.check_password(hashlib.md5(SERVICE_CODE.encode()).hexdigest()),
                                 msgids.CheckPassword_Error)
                self.assertEqual(d.check_password(SERVICE_CODE), msgids.CheckPassword_Error)

    def test_the_installer_sets_or_switches_off_the_service_code(self):
        # A code set on purpose works, with a warning at every start, a loud
        # one for the published code.
        md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
        for network, good, bad, warning in (
                ("ServiceCode=5566\n", ["5566"], [SERVICE_CODE], "warning - ServiceCode is set"),
                ("ServiceCode=%s\n" % SERVICE_CODE, [SERVICE_CODE], ["5566"], "WARNING - ServiceCode is the published"),
                ("ServiceCode=\n", [], [SERVICE_CODE, ""], None)):
            with self.subTest(network=network):
                if self.server:
                    self.server.stop()
                self.start(network=network)
                for code in good:
                    self.assertEqual(self.connect(login=False).check_password(md5(code)), msgids.CheckPassword_Ok)
                for code in bad:
                    self.assertEqual(self.connect(login=False).check_password(md5(code)), msgids.CheckPassword_Error)
                self.assertEqual(self.connect(login=False).check_password(PASSWORD), msgids.CheckPassword_Ok)
                self.assertEqual(self.server.count("ServiceCode is"), 1 if warning else 0)
                if warning:
                    self.assertEqual(self.server.count(warning), 1)

    def test_control_summaries_for_the_phone_app(self):
        # Typ 1 on page 2; typ 5 has no summary; typ 0 without a page has
        # none; typ 31 is sent as 1.
        qs.write(os.path.join(self.base, "config_default/quorvan_dlg_0.ini"),
                 "[Control_0]\nUseIt=1\nTyp=1\nAndroidPage=2\nEib_Unit_Name=Light\nCaption=Hall\n"
                 "[Control_1]\nUseIt=1\nTyp=5\nAndroidPage=1\n"
                 "[Control_2]\nUseIt=1\nTyp=0\nAndroidPage=0\n"
                 "[Control_3]\nUseIt=1\nTyp=31\nAndroidPage=1\n")
        self.start()
        c = self.connect()
        c.send(msgids.No_Read_Requests)
        if RELEASE != 5308:
            self.assertTrue(c.expect_none(msgids.ControlSummariesBegin, 1.0))
            self.assertTrue(c.expect_none(msgids.No_Read_Requests, 0.1))
            c.send(msgids.ReqVersion)
            c.wait_for(msgids.ReqVersion_Ok)
            return
        self.assertEqual(c.wait_for(msgids.ControlSummariesBegin), b"")
        got = []
        while True:
            t, p = c.recv()
            if t == msgids.ControlSummariesEnd:
                break
            if t == msgids.No_Read_Requests:
                got.append(p)
        self.assertEqual([len(p) for p in got], [1520, 1520])
        self.assertEqual([struct.unpack_from("<ii", p) for p in got], [(1, 1), (0, 1)])
        self.assertIn(b"Hall\0", got[0])
        self.assertNotIn(b"Hall", got[1])

    def test_empty_server_password_is_an_open_server(self):
        server = self.start(password="")
        self.assertTrue(server.wait_for("PW_Server is empty", 5))
        c = self.connect(login=False)
        c.send(msgids.ReqEibUpdate)
        c.wait_for(msgids.ReqEibUpdate_Ok)
        self.assertEqual(c.check_password(""), msgids.CheckPassword_Ok)

    def test_repeated_failed_log_ins_end_the_connection(self):
        self.start()
        c = self.connect(login=False)
        for _ in range(4):
            self.assertEqual(c.check_password("guess"), msgids.CheckPassword_Error)
        c.send(msgids.CheckPassword, qv.text_field("guess"))
        with self.assertRaises((ConnectionError, OSError)):
            while True:
                c.recv(5)
        self.assert_served()

    def test_at_the_cap_a_panel_hears_why_it_is_refused(self):
        # 256 connections logged in from 8 hosts: one more panel with the
        # right password is answered as refused before its connection ends,
        # and the line names what was refused. Before, the answer was queued
        # and the connection closed under it; at a server without a password
        # (where every connection counts as logged in) the line named "the
        # server password".
        for password in (PASSWORD, ""):
            with self.subTest(password=password):
                self.start(password=password)
                for i in range(256):
                    c = qv.connect(self.port, source="127.0.12.%d" % (1 + i % 8))
                    self.clients.append(c)
                    if password:
                        self.assertEqual(c.check_password(PASSWORD), msgids.CheckPassword_Ok, i)
                    else:
                        c.served()
                c = qv.connect(self.port, source="127.0.0.2")
                self.clients.append(c)
                if password:
                    c.served()
                    self.assertEqual(c.check_password(PASSWORD), msgids.CheckPassword_Error)
                    self.assertTrue(self.server.wait_for(
                        "NETWORK_SVR::log-in with the server password from 127.0.0.2 refused: 256 connections logged "
                        "in, the most there may be", 10), self.server.tail())
                else:
                    self.assertTrue(self.server.wait_for(
                        "NETWORK_SVR::connection from 127.0.0.2 refused: 256 connections in, the most there may be",
                        10), self.server.tail())
                with self.assertRaises((ConnectionError, OSError)):
                    while True:
                        c.recv(10)
                for c in self.clients:
                    c.close()
                self.clients = []
                self.server.stop()

    def test_value_write_echo_and_dump(self):
        self.start(mode=2)
        a, b = self.connect(), self.connect()
        a.send(msgids.NetVar, qv.netvar((1, 1, 1), 1))
        p = b.wait_for(msgids.NetVar)
        self.assertEqual(p[4:7], bytes([1, 1, 1]))
        self.assertEqual(p[10], 1)
        self.assertTrue(a.expect_none(msgids.NetVar, 0.5), "a bus address is not echoed to the writer")
        # An internal address comes back to the writer as well.
        a.send(msgids.NetVar, qv.netvar((20, 0, 1), 7))
        self.assertEqual(a.wait_for(msgids.NetVar)[4:7], bytes([20, 0, 1]))
        self.assertEqual(b.wait_for(msgids.NetVar)[4:7], bytes([20, 0, 1]))
        # The dump carries the written value, then 3.
        a.send(msgids.ReqEibUpdate)
        seen = {}
        deadline = time.monotonic() + 5
        while True:
            t, p = a.recv(max(0.01, deadline - time.monotonic()))
            if t == msgids.ReqEibUpdate_Ok:
                break
            if t == msgids.NetVar:
                seen[tuple(p[4:7])] = p[10]
        self.assertEqual(seen.get((1, 1, 1)), 1)
        # 0/0/0 is refused.
        a.send(msgids.NetVar, qv.netvar((0, 0, 0), 1))
        self.assertTrue(self.server.wait_for("NetVar - unknown address 0/0/0", 5))

    def test_switches_and_unknown_types(self):
        self.start(mode=1)
        a, b = self.connect(), self.connect()
        for typ in (msgids.Trace_Svr_Enable, msgids.Logic_Gui_Dbg_Enable, msgids.Logic_Script_Dbg_Enable,
                    msgids.Logic_Gui_Dbg_Disable, msgids.Logic_Script_Dbg_Disable):
            a.send(typ)
            a.wait_for(typ)
            b.wait_for(typ)
        # The trace is on: log lines reach the clients as 25.
        self.assertIn(b"Network_Msg::", b.wait_for(msgids.Trace_Svr_Text, 5))
        a.send(msgids.Trace_Svr_Disable)
        b.wait_for(msgids.Trace_Svr_Disable)
        for typ in (msgids.ReqEibUpdate_Ok, msgids.Logic_Script_Dbg_Text, 999, msgids.Unknown_Msg_Typ):
            a.send(typ)
            self.assertEqual(struct.unpack("<i", a.wait_for(msgids.Unknown_Msg_Typ)), (typ,))
        a.send(msgids.Req_Daemon_State)
        self.assertEqual(len(a.wait_for(msgids.Daemon_State)), 64)

    def test_demonstration_mode(self):
        self.start(args=["-demosvr"])
        # Said at every start: the web app lets everybody in.
        self.assertEqual(self.server.count("warning - demonstration mode (-demosvr): every web-app log-in is accepted"),
                         1, self.server.log())
        c = self.connect()
        marker = os.path.join(self.base, "svr_cmd_ran")
        c.send(msgids.Reboot)  # refused: nothing happens at all
        c.send(msgids.SVR_CMD, ("touch %s" % marker).encode() + b"\0")
        self.assertTrue(qs.wait_until(lambda: os.path.exists(marker)), "the shell command still runs")
        self.assertEqual(self.server.count("Network_Msg::Reboot"), 0)
        self.assertIsNone(self.server.proc.poll())

    def test_malformed_input_leaves_the_server_serving(self):
        self.start()
        too_big = 0x400000
        cases = [
            ("size_org above size", qv.frame(msgids.ReqVersion, b"", size=8, size_org=40) + b"\0" * 8, True),
            ("huge size", qv.frame(msgids.NetVar, b"", size=0x7FFFFFF0), True),
            ("size just over the limit", qv.frame(msgids.NetVar, b"", size=too_big - 15, size_org=too_big - 15), True),
            ("junk bytes", os.urandom(16 * 16), True),
            ("truncated payload", qv.frame(msgids.NetVar, b"x" * 100)[:40], False),
        ]
        for name, data, closes in cases:
            with self.subTest(name):
                c = self.connect(login=False)
                c.send_raw(data)
                if closes:
                    with self.assertRaises((ConnectionError, OSError)):
                        while True:
                            c.recv(10)
                c.close()
                self.assert_served()
        # Texts are read within their field: no terminator, or the wrong width, fails.
        c = self.connect(login=False)
        c.send(msgids.CheckPassword, PASSWORD.encode() + b"A" * (64 - len(PASSWORD)))
        self.assertEqual(c.wait_for(msgids.CheckPassword_Error), b"")
        c.send(msgids.CheckPassword, PASSWORD.encode() + b"\0")
        self.assertEqual(c.wait_for(msgids.CheckPassword_Error), b"")
        # After the log-in: an unterminated shell command is refused.
        c = self.connect()
        c.send(msgids.SVR_CMD, b"touch never")
        self.assertTrue(self.server.wait_for("SVR_CMD - text without end", 5))
        self.assertFalse(os.path.exists(os.path.join(self.base, "never")))
        # Many idle connections do not keep a good client out.
        idle = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(200)]
        try:
            self.assert_served()
            self.assertEqual(self.connect().check_password(PASSWORD), msgids.CheckPassword_Ok)
        finally:
            for s in idle:
                s.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
