"""CODESYS controllers for tests: each a UDP socket on its own address at
the server's send port, recording every datagram the server sends it and,
unless it is silent, acknowledging each one at once.

A datagram: 44 bytes, little-endian: identity 00 2D 53 33, 4 zero bytes,
list index (1232 from the server, 1231 from a controller), sub-index 0,
item count 24, total length 44, counter, 0, then the 24-byte telegram
record (source 3, EIS type, destination 3, origin, command, length, 14 data
bytes).
"""
import socket
import struct
import threading
import time

HEAD = struct.Struct("<4sIHHHHHH")
IDENTITY = b"\x00-S3"
FROM_SERVER, FROM_CONTROLLER = 1232, 1231
CMD_WRITE, CMD_ACK = 2, 10


def telegram(dst, value=0, cmd=CMD_WRITE, eis=1, src=(1, 1, 9)):
    data = bytes([value & 0xFF]) + b"\0" * 13
    return bytes(src) + bytes([eis]) + bytes(dst) + bytes([0, cmd, 1]) + data


def datagram(record, counter=1, list_index=FROM_CONTROLLER):
    return HEAD.pack(IDENTITY, 0, list_index, 0, 24, 44, counter, 0) + record


def parse(data):
    """(list index, counter, record) of a datagram the server sent, or None."""
    if len(data) != 44:
        return None
    identity, _, list_index, _, items, total, counter, _ = HEAD.unpack(data[:20])
    if identity != IDENTITY or items != 24 or total != 44:
        return None
    return list_index, counter, data[20:]


class Controller:
    def __init__(self, address, port, server_port, acknowledges=True):
        self.server = ("127.0.0.1", server_port)
        self.acknowledges = acknowledges
        self.received = []  # (monotonic time, raw datagram)
        self._lock = threading.Lock()
        self._stop = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.settimeout(0.05)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        counter = 0
        while not self._stop:
            try:
                data, _ = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.received.append((time.monotonic(), data))
            if self.acknowledges:
                counter += 1
                self.send(telegram((0, 0, 0), cmd=CMD_ACK), counter)

    def send(self, record, counter=1, list_index=FROM_CONTROLLER):
        self.sock.sendto(datagram(record, counter, list_index), self.server)

    def datagrams(self):
        with self._lock:
            return list(self.received)

    def to(self, dst):
        """The datagrams whose telegram goes to dst."""
        return [(t, d) for t, d in self.datagrams() if d[24:27] == bytes(dst)]

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()
