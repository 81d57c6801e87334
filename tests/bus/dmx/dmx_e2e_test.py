"""End-to-end: the real quorvan4 drives a simulated DMX interface on a
pseudo-terminal. At the opening it announces the channel count; a panel's
write to a unit's address sets that unit's channel, with the level held to
0..255. The unit list keeps an empty entry's place: Green is channel 2."""
import os
import sys
import threading
import time
import tty
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv

ARGS, REST = qs.parse_args()
RELEASE = qs.release_level(ARGS.build)
UNITS = "[Red]\nEis_Typ=10\nAddr_Write=8:0:0\n[Green]\nEis_Typ=10\nAddr_Write=8:0:1\n"


class DmxInterface:
    """The interface side of a pseudo-terminal: collects the commands and
    answers each read with one byte."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        self.name = os.ttyname(self.slave)
        self.text = ""
        self._lock = threading.Lock()
        self._stop = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while not self._stop:
            try:
                data = os.read(self.master, 256)
            except OSError:
                time.sleep(0.02)
                continue
            with self._lock:
                self.text += data.decode("ascii", "replace")
            os.write(self.master, b"K")

    def wait(self, text, timeout=15, after=0):
        def seen():
            with self._lock:
                return text in self.text[after:]
        return qs.wait_until(seen, timeout) is not None

    def close(self):
        self._stop = True
        os.close(self.slave)
        os.close(self.master)


class Dmx(unittest.TestCase):
    def setUp(self):
        self.dmx = DmxInterface()
        self.base = qs.make_base_dir({
            "config_default/quorvan_network.ini": "[Network]\nPW_Server=\nCryptoMode=0\n",
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_dmx.ini": ("[Global]\nm_use_it=1\nm_comm_port=%s\n"
                                               "[unit_0]\nuse_it=1\neib_unit=Red\n[unit_1]\nuse_it=1\neib_unit=\n"
                                               "[unit_2]\nuse_it=1\neib_unit=Green\n" % self.dmx.name),
        })
        port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-d", "-port", str(port)]).start()
        self.assertTrue(self.server.wait_for("SCRIPT::open", 30), "\n".join(self.server.output()))
        self.client = qv.connect(port, timeout=10).served()

    def tearDown(self):
        qs.end_run(self.base, self.server, [self.client])
        self.dmx.close()

    def write(self, sub, value):
        data = value.to_bytes(2, "big")
        self.client.send(msgids.NetVar, bytes([1, 1, 250, 10, 8, 0, sub, 10, 2, 3]) + data + b"\0" * 12)

    def test_channels_follow_their_units(self):
        log = lambda: self.dmx.text + "\n" + "\n".join(self.server.output()[-30:])
        self.assertTrue(self.dmx.wait("N003"), log())
        self.write(1, 100)
        self.assertTrue(self.dmx.wait("C002L100"), log())
        self.write(0, 300)
        self.assertTrue(self.dmx.wait("C000L255"), log())
        if RELEASE == 5308:
            # Every channel with a value is sent again every second.
            mark = len(self.dmx.text)
            self.assertTrue(self.dmx.wait("C000L255C002L100", 5, after=mark), log())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
