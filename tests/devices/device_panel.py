"""What a panel client sees of a device driver in the end-to-end tests: the
driver's writes to its units (message 1 with the driver's origin id), read
as (address, value) with the value decoded by its EIS type, and a wait for
a condition that the simulator's thread brings about.

SerialDeviceCase runs the real quorvan4 with one simulated serial device
(tests/support/serial_device.py) behind a link in a directory of its own,
and a panel that keeps every telegram it gets.
"""
import os
import shutil
import socket
import struct
import tempfile
import time

import msgids
import panel_case

CMD_WRITE = 2


def knx_float(b0, b1):
    raw = (b0 << 8) | b1
    mantissa = raw & 0x7FF
    if raw & 0x8000:
        mantissa -= 0x800
    return mantissa * (1 << ((raw >> 11) & 0x0F)) / 100.0


def value_of(payload):
    """The value of a telegram record by its EIS type: EIS 5 as a 2-byte
    float, 9 as a float, 10 and 11 as 16- and 32-bit numbers, 15 as text,
    any other as its first data byte."""
    eis, data = payload[3], payload[10:24]
    if eis == 5:
        return knx_float(data[0], data[1])
    if eis == 9:
        return struct.unpack(">f", data[0:4])[0]
    if eis == 10:
        return struct.unpack(">H", data[0:2])[0]
    if eis == 11:
        return struct.unpack(">i", data[0:4])[0]
    if eis == 15:
        return data.rstrip(b"\0").decode("latin-1")
    return data[0]


def device_value(typ, payload, origin):
    """(address, value) of the driver's write in a message 1, else None."""
    if typ != msgids.NetVar or len(payload) != 24 or payload[7] != origin or payload[8] != CMD_WRITE:
        return None
    return tuple(payload[4:7]), value_of(payload)


def collect(panel, origin, count, timeout=15):
    """The driver's next `count` writes in order (fewer on time-out)."""
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        try:
            typ, payload = panel.recv(max(0.01, deadline - time.monotonic()))
        except socket.timeout:
            break
        value = device_value(typ, payload, origin)
        if value is not None:
            got.append(value)
    return got


def wait_until(done, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.05)
    return done()


NETWORK = "[Network]\nPW_Server=\nCryptoMode=0\n"


def unit_file(units):
    """The unit file of (name, eis type, "main:middle:sub") triples."""
    return "".join("[%s]\nEis_Typ=%d\nAddr_Write=%s\n" % u for u in units)


def near(value, tolerance=0.1):
    """A predicate for wait_value: within tolerance of value (a 2-byte
    float keeps about three digits)."""
    return lambda v: isinstance(v, (int, float)) and abs(v - value) <= tolerance


def address(text):
    return tuple(int(p) for p in text.split(":"))


class SerialDeviceCase(panel_case.PanelServerCase):
    """A subclass gives UNITS ((name, eis type, "main:middle:sub") triples),
    make_device(link) and device_files(link) (the driver's configuration
    files by path). Values are read from self.received, which pump() fills:
    wait_value() finds a telegram however many others came before it."""

    UNITS = ()

    def make_device(self, link):
        raise NotImplementedError

    def device_files(self, link):
        raise NotImplementedError

    def setUp(self):
        self.tty_dir = tempfile.mkdtemp(prefix="qv_tty_")
        self.addCleanup(shutil.rmtree, self.tty_dir, True)
        self.link = os.path.join(self.tty_dir, "line")
        self.device = self.make_device(self.link)
        # Clean-ups run last first: the server stops before the device goes.
        self.addCleanup(self.device.close)
        self.received = []  # every telegram the panel got, in order
        super().setUp()

    def files(self):
        files = {"config_default/quorvan_network.ini": NETWORK,
                 "config_default/quorvan_eib_units.ini": unit_file(self.UNITS)}
        files.update(self.device_files(self.link))
        return files

    def log(self):
        return self.server.tail(60)

    def pump(self, seconds):
        """Reads what the panel gets for `seconds` into self.received."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            try:
                typ, p = self.panel.recv(left)
            except socket.timeout:
                return
            if typ == msgids.NetVar and len(p) >= 24:
                self.received.append(p)

    def mark(self, quiet=0.3, limit=3.0):
        """The position of the next telegram, for wait_value(since=...),
        once what is on its way has arrived: the panel heard nothing for
        `quiet` seconds (or `limit` passed)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            n = len(self.received)
            self.pump(quiet)
            if len(self.received) == n:
                break
        return len(self.received)

    def wait_value(self, dst, wanted, timeout=15, since=0):
        """Waits for a telegram to dst (text "m:m:s") whose value is wanted
        (a value, or a predicate), among those received from position
        `since` on; returns its payload."""
        dst = address(dst)
        ok = wanted if callable(wanted) else (lambda v: v == wanted)
        deadline = time.monotonic() + timeout
        while True:
            for p in self.received[since:]:
                if tuple(p[4:7]) == dst and ok(value_of(p)):
                    return p
            since = max(since, len(self.received))
            if time.monotonic() > deadline:
                self.fail("no value %r to %s\n%s" % (wanted, dst, self.log()))
            self.pump(0.1)

    def telegrams(self, seconds):
        """The telegrams the panel gets within `seconds`."""
        start = self.mark()
        self.pump(seconds)
        return self.received[start:]

    def count_to(self, payloads, dst):
        dst = address(dst)
        return sum(1 for p in payloads if tuple(p[4:7]) == dst)
