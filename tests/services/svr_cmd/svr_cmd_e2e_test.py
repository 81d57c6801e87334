"""End-to-end: the server commands of the real quorvan4. A panel writes a
switch unit 1, 1, 0, 1; four shell entries, one per edge mode, append the
value to files of the test's directory. A text entry reaches a socat TCP
listener, a command file goes to a socat UDP receiver, each with the unit's
value put in."""
import os
import shutil
import subprocess
import time
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv

ARGS, REST = qs.parse_args()
RELEASE = qs.release_level(ARGS.build)
PASSWORD = "pw"
UNITS = ("[Switch]\nEis_Typ=1\nAddr_Write=1:0:1\n"
         "[Level]\nEis_Typ=9\nAddr_Write=1:0:2\n")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def wait_content(path, want, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if read(path) == want:
            return True
        time.sleep(0.05)
    return False


@unittest.skipUnless(shutil.which("socat"), "socat (Debian package socat) is not installed")
class ServerCommands(unittest.TestCase):
    def setUp(self):
        self.base = qs.make_base_dir()
        self.out = os.path.join(self.base, "out")
        os.makedirs(self.out)
        self.tcp_port = qs.free_port()
        self.udp_port = qs.free_port(qs.socket.SOCK_DGRAM)
        entries = ["[Global]\nm_use_it=1\n"]
        for mode in range(4):
            entries.append("[cmd_%d]\nm_use_it=1\nm_flanke=%d\nm_als_befehl=1\neib_unit=Switch\n"
                           "m_str_cmd=echo %%d >> %s/mode%d.txt\n" % (mode, mode, self.out, mode))
        entries.append("[cmd_4]\nm_use_it=1\nm_flanke=2\neib_unit=Level\n"
                       "m_str_ip=127.0.0.1:%d\nm_str_cmd=LEVEL %%d\\r\\n\n" % self.tcp_port)
        entries.append("[cmd_5]\nm_use_it=1\nm_flanke=3\nm_udp=1\neib_unit=Level\nm_befehl_aus_datei=1\n"
                       "m_str_ip=localhost:%d\nm_str_cmd=level.txt\n" % self.udp_port)
        files = {
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_svr_cmd.ini": "".join(entries),
            "config_default/level.txt": "level=%f;",
            "config_default/quorvan_network.ini": "[Network]\nCryptoMode=0\nPW_Server=%s\n" % PASSWORD,
        }
        for rel, text in files.items():
            qs.write(os.path.join(self.base, rel), text)
        self.tcp_file = os.path.join(self.out, "tcp.bin")
        self.udp_file = os.path.join(self.out, "udp.bin")
        self.peers = [
            subprocess.Popen(["socat", "-u", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % self.tcp_port,
                              "OPEN:%s,creat,append" % self.tcp_file]),
            subprocess.Popen(["socat", "-u", "UDP-RECV:%d,bind=127.0.0.1" % self.udp_port,
                              "OPEN:%s,creat,append" % self.udp_file]),
        ]
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-port", str(self.port)]).start()
        self.client = None

    def tearDown(self):
        for p in self.peers:
            p.terminate()
            p.wait()
        qs.end_run(self.base, self.server, [self.client] if self.client else [])

    def log(self):
        return "\n".join(self.server.output())

    def test_edges_and_sends(self):
        self.assertTrue(self.server.wait_for("thread_sock_writer - enter", 60), self.log())
        self.client = qv.connect(self.port).served()
        self.assertEqual(self.client.check_password(PASSWORD), msgids.CheckPassword_Ok)

        for value in (1, 1, 0, 1):
            self.client.send(msgids.NetVar, qv.netvar((1, 0, 1), value))
        expected = {0: b"1\n1\n", 1: b"0\n", 2: b"1\n0\n1\n", 3: b"1\n1\n0\n1\n"}
        for mode, want in expected.items():
            path = os.path.join(self.out, "mode%d.txt" % mode)
            self.assertTrue(wait_content(path, want), "mode %d: %r\n%s" % (mode, read(path), self.log()))

        # 21.5 as a 4-byte float: "%d" gives 21 over TCP, "%f" 21.500000 over
        # UDP. The older release sent backslash sequences as written.
        self.client.send(msgids.NetVar, qv.netvar_value((1, 0, 2), 21.5, eis=9))
        line_end = b"\\r\\n" if RELEASE == 5308 else b"\r\n"
        self.assertTrue(wait_content(self.tcp_file, b"LEVEL 21" + line_end),
                        "%r\n%s" % (read(self.tcp_file), self.log()))
        self.assertTrue(wait_content(self.udp_file, b"level=21.500000;"), "%r\n%s" % (read(self.udp_file), self.log()))


if __name__ == "__main__":
    unittest.main(argv=[__file__] + REST)
