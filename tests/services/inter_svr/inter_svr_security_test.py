"""End-to-end: a false peer server. Server A links to whoever answers on a
peer's address, here a listener of the test. It learns the peer's own
password from A (the peer protocol carries it as it is) but never A's, so
it cannot log in to A; and nothing it sends is routed in A before it has
taken that password. A link without a password of its own offers the
empty one, never A's.
"""
import queue
import sys
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv
import tcp_listener
from origin_ids import FROM_INTER_SVR, FROM_UPDATE_INTERN

ARGS, REST = qs.parse_args()
A_PASSWORD = "A-own-Geheim-4711"
PEER_PASSWORD = "Peer-pw-0815"
CMD_RESPONSE = 1
A_UNITS = "[Remote light]\nEis_Typ=1\nAddr_Write=11:2:3\n"


class FalsePeer(tcp_listener.Listener):
    """Hands every connection A makes to the test."""

    def __init__(self):
        self.conns = queue.Queue()
        super().__init__()

    def handle(self, conn):
        self.conns.put(conn)


def as_client(conn):
    """The client protocol on a connection A made to us."""
    c = qv.QvClient.__new__(qv.QvClient)
    c.cipher, c.sock, c._buf = qv.Cipher(), conn, b""
    return c


def next_from_a(m):
    """The next message A sends on the link, its keep-alives skipped."""
    while True:
        typ, payload = m.recv(10)
        if typ != msgids.DummyTGM:
            return typ, payload


class FalsePeerServer(unittest.TestCase):
    def setUp(self):
        self.peer = FalsePeer()
        self.addCleanup(self.peer.close)
        self.quiet = FalsePeer()
        self.addCleanup(self.quiet.close)
        links = ("[Global]\nm_use_it=1\n"
                 "[svr_0]\nm_use_it=1\nm_str_addr=127.0.0.1\nm_port=%d\nm_offs_addr_hg=10\nm_filter_addr_hg_pass=0\n"
                 "m_str_passwd=%s\n"
                 "[svr_1]\nm_use_it=1\nm_str_addr=127.0.0.1\nm_port=%d\nm_filter_addr_hg_pass=0\n"
                 % (self.peer.port, PEER_PASSWORD, self.quiet.port))
        base = qs.make_base_dir({
            "config_default/quorvan_eib_units.ini": A_UNITS,
            "config_default/quorvan_network.ini": "[Network]\nCryptoMode=0\nPW_Server=%s\n" % A_PASSWORD,
            "config_default/quorvan_inter_svr.ini": links,
        })
        self.addCleanup(qs.remove_base_dir, base)
        self.port = qs.free_port()
        self.a = qs.start_server(ARGS.binary, base, ["-port", str(self.port)])
        self.addCleanup(self.a.stop)

    def panel(self, password=A_PASSWORD):
        c = qv.connect(self.port)
        self.addCleanup(c.close)
        self.assertEqual(c.check_password(password), 109 if password == A_PASSWORD else 110)
        return c

    def value_in_a(self, panel):
        """The value byte of A's unit 11/2/3, from A's own value dump."""
        panel.send(msgids.ReqEibUpdate)
        value = None
        while True:
            typ, payload = panel.recv(10)
            if typ == msgids.NetVar and payload[4:7] == bytes([11, 2, 3]):
                value = payload[10]
            if typ == msgids.ReqEibUpdate_Ok:
                return value

    def handled(self, m, times):
        """Waits until A's link has handled everything m sent so far: the
        marker message is handled after them, on the same reader."""
        m.send(msgids.Error_Max_Clients)
        self.assertTrue(self.a.wait_for("INTER_SVR::Error_Max_Clients", 10, times=times), self.a.tail())

    def test_a_false_peer_learns_nothing_reusable_and_cannot_inject_before_the_log_in(self):
        # The link without a password of its own offers the empty one, never A's.
        q = as_client(self.quiet.conns.get(timeout=30))
        self.addCleanup(q.close)
        self.assertEqual(next_from_a(q), (108, qv.text_field("")))
        m = as_client(self.peer.conns.get(timeout=30))
        self.addCleanup(m.close)
        typ, payload = next_from_a(m)
        self.assertEqual((typ, payload), (108, qv.text_field(PEER_PASSWORD)))  # the peer's, not A's
        received = payload
        panel = self.panel()

        # Telegrams while the password waits for an answer, and after it was refused.
        m.send(msgids.NetVar, qv.netvar((1, 2, 3), 1, cmd=CMD_RESPONSE, frm=FROM_UPDATE_INTERN))
        m.send(msgids.NetVar, qv.netvar((1, 2, 3), 1))
        self.handled(m, 1)
        self.assertTrue(self.a.wait_for("INTER_SVR::NetVar from 127.0.0.1:%d before log-in dropped" % self.peer.port,
                                        10), self.a.tail())
        m.send(msgids.CheckPassword_Error)
        m.send(msgids.NetVar, qv.netvar((1, 2, 3), 1))
        self.handled(m, 2)
        self.assertEqual(self.value_in_a(panel), 0)

        # What the false peer learnt does not open A.
        self.panel(PEER_PASSWORD)
        intruder = qv.connect(self.port)
        self.addCleanup(intruder.close)
        intruder.send(msgids.CheckPassword, received)
        self.assertEqual(intruder.wait_for(msgids.CheckPassword_Error, 10), b"")
        self.assertNotIn(A_PASSWORD, self.a.log())
        self.assertNotIn(PEER_PASSWORD, self.a.log())

    def test_the_peer_is_taken_only_once_it_took_the_password(self):
        m = as_client(self.peer.conns.get(timeout=30))
        self.addCleanup(m.close)
        self.assertEqual(next_from_a(m)[0], 108)
        panel = self.panel()
        m.send(msgids.CheckPassword_Ok)
        self.assertEqual(next_from_a(m)[0], 106)
        m.send(msgids.NetVar, qv.netvar((1, 2, 3), 1))  # still logging in
        m.send(msgids.ReqVersion_Ok, bytes(128))
        self.assertEqual(next_from_a(m)[0], 104)
        m.send(msgids.ReqConfigName_Ok)
        self.assertEqual(next_from_a(m)[0], 2)
        self.handled(m, 1)
        self.assertEqual(self.value_in_a(panel), 0)
        # Logged in: the peer's values are A's.
        m.send(msgids.NetVar, qv.netvar((1, 2, 3), 1, cmd=CMD_RESPONSE, frm=FROM_UPDATE_INTERN))
        m.send(msgids.ReqEibUpdate_Ok)
        self.assertTrue(panel.wait_match(lambda t, p: t == msgids.NetVar and p[4:7] == bytes([11, 2, 3])
                                         and p[7] == FROM_INTER_SVR and p[10] == 1, 10))
        self.assertTrue(self.a.wait_for("INTER_SVR::link to 127.0.0.1:%d up" % self.peer.port, 10), self.a.tail())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
