"""End-to-end: the Sonos daemon of the real quorvan4 against a raw TCP
listener that stands for the player. A panel writes one unit per command;
each request's bytes must equal its golden file (with the listener's host
and port in the HOST line). The URI command sends its three requests."""
import os
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv
import tcp_listener

ARGS, REST = qs.parse_args()
PASSWORD = "pw"
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
GOLDEN_HOST = b"192.168.1.20:1400"
# Command, golden file(s); the units are 3/0/<command>.
COMMANDS = [(0, ["0_pause"]), (1, ["1_play"]), (2, ["2_mute"]), (3, ["3_unmute"]), (4, ["4_volume_35"]),
            (5, ["5_play_uri", "3_unmute", "1_play"]), (6, ["6_queue_uri", "3_unmute", "1_play"]),
            (8, ["8_previous"]), (9, ["9_next"]), (10, ["10_volume_up"]), (11, ["11_volume_down"])]


def golden(name, host):
    with open(os.path.join(GOLDEN, name + ".bin"), "rb") as f:
        return f.read().replace(GOLDEN_HOST, host)


class SonosPlayers(unittest.TestCase):
    def setUp(self):
        # The player's requests arrive one after the other: the worker sends them in turn.
        self.player = tcp_listener.RecordingListener()
        host = "127.0.0.1:%d" % self.player.port
        with open(os.path.join(GOLDEN, "uri_body.txt"), encoding="utf-8") as f:
            uri = f.read()
        units = []
        entries = ["[Global]\nm_use_it=1\n"]
        for n, (cmd, _) in enumerate(COMMANDS):
            units.append("[Cmd%d]\nEis_Typ=%d\nAddr_Write=3:0:%d\n" % (cmd, 9 if cmd == 4 else 1, cmd))
            entries.append("[cmd_%d]\nm_use_it=1\nm_flanke=%d\nm_cmd=%d\nm_str_ip=%s\neib_unit=Cmd%d\n"
                           "m_str_option=%s\n" % (n, 2 if cmd == 4 else 0, cmd, host, cmd, uri if cmd in (5, 6) else ""))
        self.base = qs.make_base_dir({
            "config_default/quorvan_eib_units.ini": "".join(units),
            "config_default/quorvan_sonos.ini": "".join(entries),
            "config_default/quorvan_network.ini": "[Network]\nCryptoMode=0\nPW_Server=%s\n" % PASSWORD,
        })
        self.host = host.encode()
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-port", str(self.port)]).start()
        self.client = None

    def tearDown(self):
        self.player.close()
        qs.end_run(self.base, self.server, [self.client] if self.client else [])

    def test_every_command_sends_its_golden_bytes(self):
        self.assertTrue(self.server.wait_for("thread_sock_writer - enter", 60), "\n".join(self.server.output()))
        self.client = qv.connect(self.port).served()
        self.assertEqual(self.client.check_password(PASSWORD), msgids.CheckPassword_Ok)
        want = []
        for cmd, names in COMMANDS:
            if cmd == 4:
                self.client.send(msgids.NetVar, qv.netvar_value((3, 0, 4), 35.5, eis=9))
            else:
                self.client.send(msgids.NetVar, qv.netvar((3, 0, cmd), 1))
            want += [golden(name, self.host) for name in names]
        got = self.player.wait(len(want))
        self.assertEqual(len(got), len(want), "\n".join(self.server.output()))
        for i, (g, w) in enumerate(zip(got, want)):
            self.assertEqual(g, w, "request %d" % i)


if __name__ == "__main__":
    unittest.main(argv=[__file__] + REST)
