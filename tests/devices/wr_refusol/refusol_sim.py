"""Refusol inverters on one pseudo-terminal: each 24-byte request (0x02, 22,
address, 0x60 | parameter high byte, parameter low byte, index, 16 zero
bytes, XOR) is answered with a 24-byte reply of the same shape whose
function byte has the high nibble 5 and whose bytes 7 .. 10 hold the
parameter's value, big-endian.

Misbehaviour: `silent` answers nothing; `bad_crc` damages the checksum;
`cut` sends only the first 12 bytes; `twice` sends each reply two times;
hangup()/reopen() from serial_device.
"""
import struct
import threading

import serial_device


def xor(data):
    x = 0
    for b in data:
        x ^= b
    return x


class RefusolSim(serial_device.PtyDevice):
    def __init__(self, link, values=None):
        self.values = dict(values or {})  # (address, parameter, index) -> 32-bit word
        self.silent = False
        self.bad_crc = False
        self.cut = False
        self.twice = False
        self.requests = []
        self._partial = b""
        self._values_lock = threading.Lock()
        super().__init__(link)

    def set(self, key, word):
        with self._values_lock:
            self.values[key] = word & 0xFFFFFFFF

    def count(self, key):
        with self._values_lock:
            return self.requests.count(key)

    def received(self, data):
        self._partial += data
        while len(self._partial) >= 24:
            request, self._partial = self._partial[:24], self._partial[24:]
            if request[0] != 0x02 or xor(request[:23]) != request[23]:
                continue
            key = (request[2], ((request[3] & 0x0F) << 8) | request[4], (request[5] << 8) | request[6])
            with self._values_lock:
                self.requests.append(key)
                word = self.values.get(key, 0)
            if self.silent:
                continue
            reply = bytearray(request[:7]) + struct.pack(">I", word) + bytes(12)
            reply[3] = 0x50 | (request[3] & 0x0F)
            reply.append(xor(reply))
            if self.bad_crc:
                reply[23] ^= 0xFF
            out = bytes(reply[:12] if self.cut else reply)
            self.send(out * 2 if self.twice else out)
