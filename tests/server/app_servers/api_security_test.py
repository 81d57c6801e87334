"""End-to-end: the text API, switched on as the shipped configuration has
it, serves only this host. A program on another host (127.0.0.2: on the
loopback every 127.x address is a host of its own to the server) writes
nothing over TCP or UDP and learns nothing; this host is served as before,
and the start-up log names the key that opens the API to others.
"""
import os
import re
import socket
import sys
import unittest

import quorvan_server as qs

ARGS, REST = qs.parse_args()
OUTSIDER = "127.0.0.2"
UNITS = "[Light]\nEis_Typ=5\nAddr_Write=1:2:3\n"
STARTUP_LINE = "API::m_peers is empty: only this host (127.0.0.1) is served; name the other hosts in m_peers"


def shipped_api_ini(port, udp):
    """config_default/quorvan_api.ini as shipped, on a port of the test's own."""
    with open(os.path.join(ARGS.source, "config_default", "quorvan_api.ini")) as f:
        text = f.read()
    text = re.sub(r"(?m)^m_port=.*$", "m_port=%d" % port, text)
    return text + ("m_protokoll_net=1\n" if udp else "")


class DefaultPeers(unittest.TestCase):
    def start(self, udp):
        self.api_port = qs.free_port(socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
        base = qs.make_base_dir({"config_default/quorvan_eib_units.ini": UNITS,
                                 "config_default/quorvan_api.ini": shipped_api_ini(self.api_port, udp)})
        self.addCleanup(qs.remove_base_dir, base)
        self.server = qs.start_server(ARGS.binary, base, ["-port", str(qs.free_port())])
        self.addCleanup(self.server.stop)
        # Once the socket is bound: a datagram sent before would be lost.
        listening = "(UDP: text API)" if udp else "(TCP: text API)"
        self.assertTrue(self.server.wait_for("API::listening on", 30) and self.server.count(listening) == 1,
                        self.server.tail())
        self.assertTrue(self.server.wait_for(STARTUP_LINE, 10), self.server.tail())
        self.assertEqual(self.server.count("m_peers is empty"), 1)

    def tcp(self, source):
        """A connection from source, once the listener is open."""
        def attempt():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((source, 0))
            s.settimeout(10)
            if s.connect_ex(("127.0.0.1", self.api_port)) == 0:
                return s
            s.close()
            return None
        s = qs.wait_until(attempt)
        self.assertIsNotNone(s, "the text API does not listen")
        self.addCleanup(s.close)
        return s

    def udp(self, source):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.bind((source, 0))
        s.settimeout(0.5)
        return s

    @staticmethod
    def closed_by_server(sock):
        try:
            while sock.recv(4096):
                pass
            return True
        except OSError:
            return True

    def test_another_host_writes_nothing_over_tcp(self):
        self.start(udp=False)
        outsider = self.tcp(OUTSIDER)
        try:
            outsider.sendall(b"cmd_knx_write:1/2/3=7\ncmd_req_update:\n")
        except OSError:
            pass  # already closed
        self.assertTrue(self.closed_by_server(outsider))
        self.assertTrue(self.server.wait_for("API::connection from %s" % OUTSIDER, 10), self.server.tail())
        # This host is served, and the value is the old one.
        local = self.tcp("127.0.0.1")
        local.sendall(b"cmd_req_update:\n")
        self.assertEqual(local.recv(4096), b"cmd_knx_write:1/2/3=0.000000\0")

    def test_another_host_writes_nothing_over_udp(self):
        self.start(udp=True)
        outsider, local = self.udp(OUTSIDER), self.udp("127.0.0.1")
        outsider.sendto(b"cmd_knx_write:1/2/3=7\0cmd_req_update:1", ("127.0.0.1", self.api_port))
        self.assertTrue(self.server.wait_for("API::datagram from %s" % OUTSIDER, 10), self.server.tail())
        with self.assertRaises(socket.timeout):
            outsider.recv(4096)
        got = qs.wait_until(lambda: local.sendto(b"cmd_req_update:1", ("127.0.0.1", self.api_port)) and
                            self._recv(local))
        self.assertEqual(got, b"cmd_knx_write:1/2/3=0.000000\0")
        # This host's own write is taken: the table has it once routing
        # stored it.
        local.sendto(b"cmd_knx_write:1/2/3=5", ("127.0.0.1", self.api_port))
        self.assertTrue(qs.wait_until(lambda: local.sendto(b"cmd_req_update:1", ("127.0.0.1", self.api_port)) and
                                      self._recv(local) == b"cmd_knx_write:1/2/3=5.000000\0"), self.server.tail())

    def test_empty_datagrams_end_no_reader(self):
        self.start(udp=True)
        outsider, local = self.udp(OUTSIDER), self.udp("127.0.0.1")
        to = ("127.0.0.1", self.api_port)
        qs.wait_until(lambda: local.sendto(b"cmd_req_update:1", to) and self._recv(local))
        # Empty datagrams from a stranger and from this host, between this
        # host's requests: every request is answered. A loaded host drops
        # datagrams the reader has no room for yet, the request among them:
        # it goes again until its answer comes.
        for _ in range(20):
            for _ in range(50):
                outsider.sendto(b"", to)
                local.sendto(b"", to)
            got = qs.wait_until(lambda: local.sendto(b"cmd_req_update:1", to) and self._recv(local, 1), 30)
            self.assertEqual(got, b"cmd_knx_write:1/2/3=0.000000\0", self.server.tail())
        # One reader all along, and a line per kind of drop, not one per datagram.
        self.assertEqual(self.server.count("API::thread_socket_read_udp - enter"), 1, self.server.tail())
        self.assertEqual(self.server.count("API::thread_socket_read_udp - leave"), 0, self.server.tail())
        self.assertEqual(self.server.count("API::empty datagram from 127.0.0.1 dropped"), 1, self.server.tail())
        self.assertEqual(self.server.count("API::datagram from %s refused" % OUTSIDER), 1, self.server.tail())

    @staticmethod
    def _recv(sock, timeout=None):
        if timeout is not None:
            sock.settimeout(timeout)
        try:
            return sock.recv(4096)
        except socket.timeout:
            return None


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
