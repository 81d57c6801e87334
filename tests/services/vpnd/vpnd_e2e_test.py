"""End-to-end: the VPN announcement of the real quorvan4. The relay's port
is fixed (19002), so the script runs itself again in a network namespace of
its own, where a listener on 127.0.0.1:19002 plays the relay. With the
switch and a relay address the relay gets one VPN_Announce message; without
a relay nothing connects at all."""
import os
import shutil
import struct
import subprocess
import sys
import unittest

import quorvan_server as qs
import qvclient as qv
import tcp_listener

ARGS, REST = qs.parse_args()
NETNS_MARK = "QV_VPND_E2E_NETNS"
RELAY_PORT = 19002
STARTED = "SCRIPT::open"


def in_private_netns():
    return os.environ.get(NETNS_MARK) == "1"


@unittest.skipUnless(in_private_netns(), "needs a private network namespace (root and unshare)")
class VpnAnnouncement(unittest.TestCase):
    def setUp(self):
        self.relay = tcp_listener.RecordingListener(RELAY_PORT)
        self.server = None
        self.base = None

    def tearDown(self):
        self.relay.close()
        qs.end_run(self.base, self.server)

    def start(self, network):
        self.base = qs.make_base_dir({
            "quorvan.ini": "[Network]\n" + network,
            "config_default/quorvan_watchdog.ini": "[Global]\nm_use_vpn=1\n",
        })
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-port", str(qs.free_port())]).start()
        self.assertTrue(self.server.wait_for(STARTED, 60), "\n".join(self.server.output()))

    def test_announcement_reaches_the_relay(self):
        self.start("IpAdressVPNServer=127.0.0.1\n")
        self.assertTrue(qs.wait_until(lambda: self.relay.got(), 20), "\n".join(self.server.output()))
        got = self.relay.got()
        self.assertEqual(len(got), 1)
        msg = got[0]
        self.assertEqual(len(msg), 16 + 447)
        self.assertEqual(struct.unpack_from("<4I", msg), (250, 447, 8562, 447))
        payload = msg[16:]
        # No board here: the platform reports serial number 0.
        self.assertEqual(payload[:192], b"0" + b"\0" * 191)
        self.assertEqual(payload[192:], b"config_default/" + b"\0" * (255 - 15))

    def test_no_connection_without_a_relay(self):
        self.start("")
        # The start is over once the script daemon opened; the announcement
        # would have been the VPN daemon's first step before it.
        self.assertFalse(qs.wait_until(lambda: self.relay.got(), 1))
        self.assertEqual(self.server.count("VPND::open"), 0)


def main():
    if not in_private_netns() and shutil.which("unshare") and os.geteuid() == 0:
        setup = "ip link set lo up >/dev/null 2>&1 || exit 97; exec \"$@\""
        env = dict(os.environ, **{NETNS_MARK: "1"})
        code = subprocess.call(["unshare", "-n", "sh", "-c", setup, "sh", sys.executable] + sys.argv, env=env)
        if code != 97:
            sys.exit(code)
    unittest.main(argv=[sys.argv[0]] + REST)


if __name__ == "__main__":
    main()
