"""End-to-end: the real quorvan4 with CODESYS controllers on loopback.

Three peers: the default one (main group 145 on the network's broadcast
address, here the loopback network's 127.255.255.255), one on 127.0.0.2
for main group 5 that acknowledges, and a silent one on 127.0.0.3 for main
group 6. The server announces its restart to each, sends a panel's writes
by main group, repeats once to the silent peer with its time-out line,
routes what a peer sends for its own main group to the panel and drops what
another host sends for it.

Run as root, the script runs itself again in a private network namespace
(loopback only), so the broadcast reaches nobody else; otherwise it runs on
the host's loopback with free ports.
"""
import socket
import sys
import unittest

import csys_peer as cp
import netns
import quorvan_server as qs
import qvclient as qv
import msgids
from origin_ids import FROM_CSYSD

ARGS, REST = qs.parse_args()
STARTED = "SCRIPT::open"
NETNS_MARK = "QV_CSYS_E2E_NETNS"


def free_udp_pair():
    """A UDP port P with P + 1 free as well."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a:
            a.bind(("0.0.0.0", 0))
            p = a.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as b:
                    b.bind(("0.0.0.0", p + 1))
                    return p
            except OSError:
                continue
    raise RuntimeError("no free port pair")


def wait(done, timeout=10):
    return qs.wait_until(done, timeout) is not None


class CodesysLink(unittest.TestCase):
    def setUp(self):
        self.port = free_udp_pair()
        self.network = cp.Controller("0.0.0.0", self.port + 1, self.port)
        self.acking = cp.Controller("127.0.0.2", self.port + 1, self.port)
        self.silent = cp.Controller("127.0.0.3", self.port + 1, self.port, acknowledges=False)
        self.foreign = cp.Controller("127.0.0.9", 0, self.port, acknowledges=False)
        self.base = qs.make_base_dir({
            "config_default/quorvan_network.ini":
                "[Network]\nPW_Server=\nCryptoMode=0\nBroadcastIpAdress=127.255.255.255\n",
            "config_default/quorvan_csysd.ini":
                "[Global]\nm_fuse_it=1\nUseAck=1\nPortCodeSys=%d\n"
                "[Filter]\nHG_1=5\nHG_IP_1=127.0.0.2\nHG_2=6\nHG_IP_2=127.0.0.3\n" % self.port,
            "config_default/quorvan_daemon.ini": "[Logging]\nLogCsysd=1\n",
        })
        self.client_port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-d", "-port", str(self.client_port)]).start()
        self.assertTrue(self.server.wait_for(STARTED, 30), self.log())
        self.client = qv.connect(self.client_port, timeout=10).served()

    def tearDown(self):
        self.client.close()
        self.server.stop()
        for c in (self.network, self.acking, self.silent, self.foreign):
            c.close()
        qs.remove_base_dir(self.base)

    def log(self):
        return "\n".join(self.server.output())

    def test_restart_writes_by_main_group_and_the_acknowledgement_wait(self):
        # The restart announcement: 255/255/255, first data byte 10, to every peer.
        for peer in (self.network, self.acking, self.silent):
            self.assertTrue(wait(lambda: peer.to((255, 255, 255))), self.log())
            list_index, _, record = cp.parse(peer.to((255, 255, 255))[0][1])
            self.assertEqual(list_index, cp.FROM_SERVER)
            self.assertEqual((record[7], record[8], record[10]), (FROM_CSYSD, 2, 10))
        # The silent peer got it twice, with the time-out line.
        self.assertTrue(wait(lambda: len(self.silent.to((255, 255, 255))) == 2), self.log())
        self.assertTrue(self.server.wait_for("CSYSD:: ACK timeout", 10), self.log())

        # A panel's writes go by main group; one without a peer goes nowhere.
        for dst in ((7, 0, 1), (5, 0, 1), (145, 0, 1), (6, 0, 1)):
            self.client.send(msgids.NetVar, qv.netvar(dst, 1))
        self.assertTrue(wait(lambda: len(self.silent.to((6, 0, 1))) == 2), self.log())
        # (A peer that answers gets one datagram, unless a loaded machine
        # keeps its answer beyond the 150 ms: the unit test pins that down.)
        self.assertGreaterEqual(len(self.acking.to((5, 0, 1))), 1)
        self.assertGreaterEqual(len(self.network.to((145, 0, 1))), 1)
        for peer in (self.network, self.acking, self.silent, self.foreign):
            self.assertEqual(peer.to((7, 0, 1)), [])
        self.assertEqual(self.acking.to((145, 0, 1)) + self.network.to((5, 0, 1)), [])
        first, second = self.silent.to((6, 0, 1))
        self.assertGreaterEqual(second[0] - first[0], 0.1, "the repeat follows the 150 ms wait")
        self.assertEqual(first[1][20:], second[1][20:])
        self.assertTrue(self.server.wait_for("CSYSD:: ACK timeout", 10, times=2), self.log())

    def test_telegrams_only_from_the_peer_of_their_main_group(self):
        def got(dst):
            return lambda typ, payload: typ == msgids.NetVar and payload[4:7] == bytes(dst)

        self.acking.send(cp.telegram((5, 0, 7), 42))
        payload = []
        self.assertTrue(self.client.wait_match(lambda t, p: got((5, 0, 7))(t, p) and not payload.append(p)),
                        self.log())
        self.assertEqual((payload[0][7], payload[0][10]), (FROM_CSYSD, 42))

        self.foreign.send(cp.telegram((5, 0, 8)))                       # another host for group 5
        self.acking.send(cp.telegram((5, 0, 8)), list_index=1232)       # the server's own list
        self.acking.send(cp.telegram((9, 0, 8)))                        # nobody's main group
        self.foreign.send(cp.telegram((145, 0, 9), 3))                  # a host of the network peer's net
        seen = []
        self.assertTrue(self.client.wait_match(lambda t, p: t == msgids.NetVar and not seen.append(p[4:7]) and
                                               p[4:7] == bytes([145, 0, 9])), self.log())
        self.assertNotIn(bytes([5, 0, 8]), seen)
        self.assertNotIn(bytes([9, 0, 8]), seen)
        self.assertTrue(self.server.wait_for("telegram for main group 5 from 127.0.0.9 dropped: not its peer", 5),
                        self.log())
        self.assertTrue(self.server.wait_for("dropped: wrong list index", 5), self.log())


def main():
    netns.run_in_namespace(NETNS_MARK, lambda: unittest.main(argv=[sys.argv[0]] + REST))


if __name__ == "__main__":
    main()
