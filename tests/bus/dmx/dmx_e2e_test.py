"""End-to-end: the real quorvan4 drives a simulated DMX interface on a
pseudo-terminal. At the opening it announces the channel count; a panel's
write to a unit's address sets that unit's channel, with the level held to
0..255. The unit list keeps an empty entry's place: Green is channel 2.
An interface of 400 channels pulled (its terminal gone) and plugged back
behind the same link costs a line or two, not one per channel and second,
and gets the last levels once it is back."""
import os
import re
import select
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


class PluggedInterface:
    """An interface behind a link in the base directory that can be pulled
    (its terminal closed, the link leading nowhere) and plugged back on a
    new terminal behind the same link. Collects the commands of every
    terminal and answers each read with one byte."""

    def __init__(self, link):
        self.link = link
        self.text = ""
        self.master = self.slave = None
        self._lock = threading.Lock()
        self._stop = False
        self.plug()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def plug(self):
        with self._lock:
            self.master, self.slave = os.openpty()
            tty.setraw(self.master)
            os.symlink(os.ttyname(self.slave), self.link)

    def pull(self):
        with self._lock:
            if os.path.lexists(self.link):  # the end of a test may have removed it with the base directory
                os.unlink(self.link)
            os.close(self.slave)
            os.close(self.master)
            self.master = self.slave = None

    def _read(self):
        while not self._stop:
            with self._lock:
                master = self.master
                if master is not None and select.select([master], [], [], 0)[0]:
                    try:
                        data = os.read(master, 4096)
                    except OSError:
                        data = b""
                    self.text += data.decode("ascii", "replace")
                    if data:
                        os.write(master, b"K")
                    continue
            time.sleep(0.005)  # the pace of looking while nothing comes; the lock is free meanwhile

    def mark(self):
        with self._lock:
            return len(self.text)

    def wait(self, pattern, timeout, after=0):
        def seen():
            with self._lock:
                return pattern.search(self.text, after) is not None
        return qs.wait_until(seen, timeout) is not None

    def close(self):
        self._stop = True
        self._thread.join()
        if self.master is not None:
            self.pull()


class DmxPulled(unittest.TestCase):
    CHANNELS = 400

    def setUp(self):
        self.base = qs.make_base_dir()
        self.dmx = PluggedInterface(os.path.join(self.base, "dmx_tty"))
        units = "".join("[Ch%d]\nEis_Typ=10\nAddr_Write=9:%d:%d\n" % (i, i // 256, i % 256)
                        for i in range(self.CHANNELS))
        channels = "".join("[unit_%d]\nuse_it=1\neib_unit=Ch%d\n" % (i, i) for i in range(self.CHANNELS))
        for rel, text in [("config_default/quorvan_network.ini", "[Network]\nPW_Server=\nCryptoMode=0\n"),
                          ("config_default/quorvan_eib_units.ini", units),
                          ("config_default/quorvan_dmx.ini",
                           "[Global]\nm_use_it=1\nm_comm_port=%s\n%s" % (self.dmx.link, channels))]:
            qs.write(os.path.join(self.base, rel), text)
        port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-d", "-port", str(port)]).start()
        self.assertTrue(self.server.wait_for("SCRIPT::open", 30), self.server.tail())
        self.client = qv.connect(port, timeout=10).served()

    def tearDown(self):
        qs.end_run(self.base, self.server, [self.client])
        self.dmx.close()

    def write(self, channel, value):
        self.client.send(msgids.NetVar, bytes([1, 1, 250, 10, 9, channel // 256, channel % 256, 10, 2, 3]) +
                         value.to_bytes(2, "big") + b"\0" * 12)

    def test_a_pulled_interface_gets_the_last_levels_when_it_is_back(self):
        log = lambda: self.dmx.text[-300:] + "\n" + self.server.tail()
        self.assertTrue(self.dmx.wait(re.compile("N400"), 30), log())
        self.write(0, 100)
        self.write(399, 200)
        self.assertTrue(self.dmx.wait(re.compile("C000L100"), 15), log())
        self.assertTrue(self.dmx.wait(re.compile("C399L200"), 15), log())

        self.dmx.pull()
        self.write(0, 150)
        self.write(399, 250)
        # The line says the device gone once, by its read or its write,
        # whichever finds it first.
        self.assertTrue(self.server.wait_for(" - DEVICE FAILED", 15), log())
        if RELEASE == 5308:
            # The resend of every second finds the line closed: no write.
            self.assertTrue(self.server.wait_for("DMX::SERIAL::ERROR WHILE OPENING SERIAL DEVICE", 30), log())
        self.write(0, 160)

        mark = self.dmx.mark()
        self.dmx.plug()
        # Opened anew: the count, then every level, the last ones included.
        self.assertTrue(self.dmx.wait(re.compile("N400.*C000L160.*C399L250", re.S), 40, after=mark), log())
        self.assertLessEqual(self.server.count("SERIAL::WRITE - ERROR"), 2, log())
        self.assertEqual(self.server.count("DMX::SERIAL::READ - DEVICE FAILED") +
                         self.server.count("DMX::SERIAL::WRITE - DEVICE FAILED"), 1, log())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
