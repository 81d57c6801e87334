"""What a panel client sees of a device driver in the end-to-end tests: the
driver's writes to its units (message 1 with the driver's origin id), read
as (address, value) with the value decoded by its EIS type, and a wait for
a condition that the simulator's thread brings about."""
import socket
import struct
import time

MSG_NETVAR = 1
CMD_WRITE = 2


def device_value(typ, payload, origin):
    """(address, value) of the driver's write in a message 1, else None: a
    switch or byte as its first data byte, EIS 9 as a float, EIS 15 as text."""
    if typ != MSG_NETVAR or len(payload) != 24 or payload[7] != origin or payload[8] != CMD_WRITE:
        return None
    if payload[3] == 9:
        value = struct.unpack(">f", payload[10:14])[0]
    elif payload[3] == 15:
        value = payload[10:24].rstrip(b"\0").decode("latin-1")
    else:
        value = payload[10]
    return tuple(payload[4:7]), value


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
