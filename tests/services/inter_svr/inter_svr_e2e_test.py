"""End-to-end: two real quorvan4 servers on loopback, coupled by the
inter-server link of server A. A logs in to B like a panel, asks for B's
values and mirrors them with the main-group offset; a write on A to a
mirrored address goes back to B. A restarted B is logged in again; two
servers left without passwords link with the empty one; a refused
password drops the link and says which key to set, and the supervision
retries it (A's wall clock runs ten times as fast under libfaketime, so
its minute passes in six seconds). The last case reaches B through a small relay simulator that
checks the serial number and then passes the bytes both ways."""
import os
import socket
import struct
import threading
import time
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv
import tcp_listener
from origin_ids import FROM_INTER_SVR

ARGS, REST = qs.parse_args()
PASSWORD = "Geheim-4711"
STARTED = "thread_sock_writer - enter"
B_UNITS = "[Light]\nEis_Typ=1\nAddr_Write=1:2:3\n[Other]\nEis_Typ=1\nAddr_Write=6:0:1\n"
A_UNITS = "[Remote light]\nEis_Typ=1\nAddr_Write=11:2:3\n"
HEADER = struct.Struct("<IIII")


def network(password):
    return "[Network]\nCryptoMode=0\nPW_Server=%s\n" % password


class Relay(tcp_listener.Listener):
    """The remote-access relay: takes VPN_Send_Serial (254), answers 252 and
    then passes the connection on to the server, or 253 for an unknown
    serial number."""

    def __init__(self, serial, target_port):
        self.serial = serial
        self.target_port = target_port
        self.serials = []
        super().__init__()

    @staticmethod
    def read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise ConnectionError
            data += chunk
        return data

    def handle(self, conn):
        try:
            typ, size, _, _ = HEADER.unpack(self.read(conn, 16))
            payload = self.read(conn, size)
            if typ != msgids.VPN_Send_Serial or size != 64:
                conn.close()
                return
            serial = payload.split(b"\0", 1)[0].decode()
            self.serials.append(serial)
            if serial != self.serial:
                conn.sendall(qv.frame(msgids.VPN_Send_Serial_Error))
                conn.close()
                return
            conn.sendall(qv.frame(msgids.VPN_Send_Serial_Ok))
            peer = socket.create_connection(("127.0.0.1", self.target_port))
        except (OSError, ConnectionError):
            conn.close()
            return
        for a, b in ((conn, peer), (peer, conn)):
            threading.Thread(target=self.pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class TwoServers(unittest.TestCase):
    def setUp(self):
        self.bases = []
        self.servers = []
        self.clients = []
        self.relay = None
        self.b_port = qs.free_port()
        self.b_base = self.base({"config_default/quorvan_eib_units.ini": B_UNITS,
                                 "config_default/quorvan_network.ini": network(PASSWORD)})
        self.b = self.start_b()

    def tearDown(self):
        if self.relay:
            self.relay.close()
        for c in self.clients:
            c.close()
        for s in self.servers:
            s.stop()
        for b in self.bases:
            qs.remove_base_dir(b)

    def base(self, files):
        b = qs.make_base_dir(files)
        self.bases.append(b)
        return b

    def start_b(self):
        b = qs.QuorvanServer(ARGS.binary, self.b_base, ["-port", str(self.b_port)]).start()
        self.servers.append(b)
        self.assertTrue(b.wait_for(STARTED, 60), "\n".join(b.output()))
        return b

    def start_a(self, password, link, main="", own=PASSWORD):
        """A with its link to B, which logs in with `password` (B's; None:
        the key is left out), and with `own` as its own password."""
        passwd = "" if password is None else "m_str_passwd=%s\n" % password
        files = {
            "config_default/quorvan_eib_units.ini": A_UNITS,
            "config_default/quorvan_network.ini": network(own),
            "config_default/quorvan_daemon.ini": "[Logging]\nLogInterSvr=1\n",
            "config_default/quorvan_inter_svr.ini": "[Global]\nm_use_it=1\n[svr_0]\nm_use_it=1\n%s%s"
                                                    % (passwd, link),
        }
        if main:
            files["quorvan.ini"] = main
        self.a_port = qs.free_port()
        now = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
        a = qs.FakeTimeServer(ARGS.binary, self.base(files), ["-port", str(self.a_port)], now, 10).start()
        self.servers.append(a)
        self.assertTrue(a.wait_for(STARTED, 60), "\n".join(a.output()))
        return a

    def panel(self, port, password=PASSWORD):
        c = qv.connect(port)
        self.clients.append(c)
        self.assertEqual(c.check_password(password), msgids.CheckPassword_Ok)
        return c

    def log(self, server):
        return "\n".join(server.output())

    def assert_mirrored(self, a_panel, b_panel, value):
        """B's panel writes 1/2/3: A's panel sees 11/2/3 from the link."""
        b_panel.send(msgids.NetVar, qv.netvar((1, 2, 3), value))
        self.assertTrue(a_panel.wait_match(lambda t, p: t == msgids.NetVar and p[4:7] == bytes([11, 2, 3])
                                           and p[7] == FROM_INTER_SVR and p[10] == value, 10))

    def test_mirror_send_back_and_restart(self):
        link = "m_str_addr=127.0.0.1\nm_port=%d\nm_offs_addr_hg=10\nm_filter_addr_hg_pass=0\n" % self.b_port
        a = self.start_a(PASSWORD, link)
        self.assertTrue(a.wait_for("INTER_SVR::ReqEibUpdate_Ok", 20), self.log(a))
        peer = "INTER_SVR::link to 127.0.0.1:%d" % self.b_port
        self.assertTrue(a.wait_for(peer + " up", 5), self.log(a))
        a_panel = self.panel(self.a_port)
        b_panel = self.panel(self.b_port)
        self.assert_mirrored(a_panel, b_panel, 1)

        # A write on A to the mirrored address reaches B in B's addressing.
        a_panel.send(msgids.NetVar, qv.netvar((11, 2, 3), 0))
        self.assertTrue(b_panel.wait_match(
            lambda t, p: t == msgids.NetVar and p[4:7] == bytes([1, 2, 3]) and p[10] == 0, 10), self.log(a))
        self.assertTrue(a.wait_for("->INT_SVR(127.0.0.1:%d): " % self.b_port, 5), self.log(a))
        # An address B never reported is not sent.
        self.assertEqual(a.count("->INT_SVR"), 1)
        self.assertEqual(a.count(PASSWORD), 0, "the password is never written to the log")

        # B restarts: A's link connects again and logs in from the start.
        b_panel.close()
        self.b.stop()
        self.assertTrue(a.wait_for(peer + " lost", 30), self.log(a))
        # What A's panel writes for B meanwhile waits for the link and
        # reaches B once it is back, in order.
        a_panel.send(msgids.NetVar, qv.netvar((11, 2, 3), 1))
        a_panel.send(msgids.NetVar, qv.netvar((11, 2, 3), 0))
        self.b = self.start_b()
        self.assertTrue(a.wait_for("INTER_SVR::ReqEibUpdate_Ok", 30, times=2), self.log(a))
        self.assertTrue(a.wait_for(peer + " up", 5, times=2), self.log(a))
        self.assertTrue(a.wait_for("INTER_SVR::2 telegrams that waited for the peer links sent", 10), self.log(a))
        self.assertEqual(a.count("->INT_SVR"), 3, self.log(a))
        self.assertEqual(a.count("dropped while it was down"), 0, self.log(a))
        self.assertEqual(a.count(peer + " lost"), 1)
        self.assert_mirrored(a_panel, self.panel(self.b_port), 1)

    def test_refused_password_drops_and_retries(self):
        link = "m_str_addr=127.0.0.1\nm_port=%d\nm_filter_addr_hg_pass=0\n" % self.b_port
        # Left without m_str_passwd, the link offers the empty password,
        # which B, having a password, refuses.
        a = self.start_a(None, link)
        self.assertTrue(a.wait_for("INTER_SVR::CheckPassword_Error", 20), self.log(a))
        self.assertTrue(a.wait_for("NETWORK_CLIENT::close()", 10), self.log(a))
        # The next minute's supervision connects again and tries once more.
        self.assertTrue(a.wait_for("INTER_SVR::CheckPassword_Error", 30, times=2), self.log(a))
        self.assertEqual(a.count("INTER_SVR::CheckPassword_Ok"), 0)
        # What to set, or that the peer may only be rationing log-ins (its
        # answer is the same), is said once.
        self.assertEqual(a.count("INTER_SVR::127.0.0.1:%d refused the log-in: either it holds back log-ins after "
                                 "too many failed attempts and did not check this one (then wait: the link tries "
                                 "again every minute), or m_str_passwd in [svr_0] of quorvan_inter_svr.ini is not "
                                 "its PW_Server (then set it); its answer does not tell which" % self.b_port), 1,
                         self.log(a))

    def test_two_servers_left_at_the_defaults_link(self):
        # Neither has a PW_Server, so either serves everyone; A's link
        # without m_str_passwd gets in with the empty password.
        port = qs.free_port()
        open_b = qs.QuorvanServer(ARGS.binary, self.base({"config_default/quorvan_eib_units.ini": B_UNITS}),
                                  ["-port", str(port)]).start()
        self.servers.append(open_b)
        self.assertTrue(open_b.wait_for(STARTED, 60), self.log(open_b))
        link = "m_str_addr=127.0.0.1\nm_port=%d\nm_offs_addr_hg=10\nm_filter_addr_hg_pass=0\n" % port
        a = self.start_a(None, link, own="")
        self.assertTrue(a.wait_for("INTER_SVR::link to 127.0.0.1:%d up" % port, 20), self.log(a))
        self.assert_mirrored(self.panel(self.a_port, ""), self.panel(port, ""), 1)

    def test_link_through_the_relay(self):
        self.relay = Relay("4711", self.b_port)
        relay = "127.0.0.1:%d" % self.relay.port
        link = "m_str_addr=%s\nm_str_sn=4711\nm_offs_addr_hg=10\nm_filter_addr_hg_pass=0\n" % relay
        a = self.start_a(PASSWORD, link, main="[Network]\nVPN_Relay_Host=%s\n" % relay)
        self.assertTrue(a.wait_for("INTER_SVR::ReqEibUpdate_Ok", 20), self.log(a))
        self.assertEqual(self.relay.serials, ["4711"])
        self.assertEqual(a.count("INTER_SVR::VPN_Send_Serial_Ok"), 1)
        self.assertTrue(a.wait_for("<-INT_SVR(SN:4711:19001): ", 5), self.log(a))
        self.assert_mirrored(self.panel(self.a_port), self.panel(self.b_port), 1)

    def test_unknown_serial_at_the_relay(self):
        self.relay = Relay("4711", self.b_port)
        relay = "127.0.0.1:%d" % self.relay.port
        link = "m_str_addr=%s\nm_str_sn=999\nm_filter_addr_hg_pass=0\n" % relay
        a = self.start_a(PASSWORD, link, main="[Network]\nVPN_Relay_Host=%s\n" % relay)
        self.assertTrue(a.wait_for("INTER_SVR::VPN_Send_Serial_Error: 999", 20), self.log(a))
        # The link is dropped and, once it connects again, asks again.
        self.assertTrue(a.wait_for("INTER_SVR::VPN_Send_Serial_Error: 999", 30, times=2), self.log(a))
        self.assertEqual(a.count("INTER_SVR::CheckPassword"), 0)


if __name__ == "__main__":
    unittest.main(argv=[__file__] + REST)
