"""End-to-end: two real servers on one segment, coupled by the UDP
broadcast link. Each server runs in a network namespace of its own, the
two joined by a veth pair; the test makes and removes the namespaces, so
nothing it sends leaves the machine.

A server announces its restart (a write to 255/255/255) on the link: the
other server takes it in, and neither takes in its own echo.
"""
import os
import subprocess
import sys
import unittest

import quorvan_server as qs

ARGS, REST = qs.parse_args()
NET = "10.213.77"


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def can_make_namespaces():
    if os.geteuid() != 0:
        return False
    probe = "qvprobe%d" % os.getpid()
    try:
        ip("netns", "add", probe)
    except (OSError, subprocess.CalledProcessError):
        return False
    ip("netns", "del", probe)
    return True


@unittest.skipUnless(can_make_namespaces(), "needs root and network namespaces")
class BroadcastBetweenTwoServers(unittest.TestCase):
    def setUp(self):
        tag = os.getpid() % 100000
        self.ns = ["qvbca%d" % tag, "qvbcb%d" % tag]
        self.bases = []
        self.servers = {}
        for ns in self.ns:
            ip("netns", "add", ns)
        ip("link", "add", "qvva%d" % tag, "netns", self.ns[0], "type", "veth",
           "peer", "name", "qvvb%d" % tag, "netns", self.ns[1])
        for i, (ns, dev) in enumerate(zip(self.ns, ("qvva%d" % tag, "qvvb%d" % tag))):
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "addr", "add", "%s.%d/24" % (NET, i + 1), "brd", "+", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
            self.bases.append(qs.make_base_dir({
                "config_default/quorvan_network.ini":
                    "[Network]\nBroadcastIpAdress=%s.255\nPortBroadcast=16001\n"
                    "BroadcastSend=1\nBroadcastReceive=1\n" % NET,
                "config_default/quorvan_daemon.ini": "[Logging]\nLogBroadcast=1\n",
            }))

    def tearDown(self):
        for server in self.servers.values():
            server.stop()
        for ns in self.ns:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        for base in self.bases:
            qs.remove_base_dir(base)

    def start(self, i):
        if i in self.servers:
            self.servers[i].stop()
        server = qs.start_server("ip", self.bases[i], ["netns", "exec", self.ns[i], ARGS.binary, "-d"])
        # Listening before the other side announces itself.
        self.assertTrue(server.wait_for("NETVAR::socket_open- OK", 30), server.log())
        self.servers[i] = server
        return server

    def received(self, server):
        return [line for line in server.output() if "<-NV: " in line and "255/255/255" in line]

    def test_restart_announcements_cross_the_segment_and_echoes_stay_home(self):
        a = self.start(0)
        b = self.start(1)
        # b's announcement reaches a, which was already listening.
        self.assertTrue(a.wait_for("<-NV: ", 20), "\n".join(a.output()))
        self.assertIn("%s.2" % NET, self.received(a)[0])
        # a restarts: now b hears a.
        a = self.start(0)
        self.assertTrue(b.wait_for("<-NV: ", 20), "\n".join(b.output()))
        self.assertIn("%s.1" % NET, self.received(b)[0])
        # Both sent and got their own broadcast back: it was dropped as an echo.
        self.assertTrue(a.wait_for("->NV: ", 20))
        self.assertEqual(len(self.received(a)), 0, "\n".join(a.output()))
        self.assertEqual(len(self.received(b)), 1, "\n".join(b.output()))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
