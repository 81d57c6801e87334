"""Devices that send status datagrams to the server over UDP, for
end-to-end tests: an ekey fingerprint reader (one 72-byte datagram per
scan) and a heating controller (one 28-byte report per module).

Both send from a loopback address of the test's choice (Linux answers every
address of 127/8 on the loopback interface, so 127.0.0.2 plays a foreign
sender) and can misbehave: datagrams cut short or too long, or empty.
"""
import socket
import struct


def send(port, data, source="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.sendto(bytes(data), ("127.0.0.1", port))


class EkeyReader:
    """version, command, terminal id at 0, 4, 8; relay id at 26; user id and
    finger at 28, 32; name and personal id at 68, 70 (little-endian)."""

    def __init__(self, port, source="127.0.0.1", terminal=80131234):
        self.port = port
        self.source = source
        self.terminal = terminal

    @staticmethod
    def datagram(user, finger, relay=1, terminal=80131234, name=0, personal=0, size=72):
        b = bytearray(b"\xee" * 72)  # the bytes the server does not read
        struct.pack_into("<iii", b, 0, 3, 88, terminal)
        b[26] = relay
        struct.pack_into("<ii", b, 28, user, finger)
        struct.pack_into("<HH", b, 68, name, personal)
        if size <= 72:
            return bytes(b[:size])
        return bytes(b) + b"\0" * (size - 72)

    def scan(self, user, finger, relay=1, size=72):
        send(self.port, self.datagram(user, finger, relay, self.terminal, size=size), self.source)


class HeatingController:
    """Word 0 the module, word 1 the digital states, words 4..13 the analog
    values in tenths (16-bit little-endian)."""

    def __init__(self, port, source="127.0.0.1"):
        self.port = port
        self.source = source

    @staticmethod
    def datagram(module, digital, analog=(), size=28):
        values = list(analog) + [0] * (10 - len(analog))
        b = struct.pack("<HHHH10h", module, digital, 0xBEEF, 0xBEEF, *values)
        return b[:size] if size <= 28 else b + b"\x55" * (size - 28)

    def report(self, module, digital, analog=(), size=28):
        send(self.port, self.datagram(module, digital, analog, size), self.source)
