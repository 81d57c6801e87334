"""A heat-pump controller on a pseudo-terminal. It takes the frames of its
line protocol (02 FD D0 53 00 00, the text length, the text, a checksum
that XORs each byte b with b << 1), answers "~LIN;" and every value command
"~<cmd>,NR=<n>;" with "...,VAL=<value>;" from its table, a write
"~<cmd>,NR=<n>,VALUE=<v>;" by storing and confirming the value, and
"~LOUT" with nothing.

Misbehaviour: `silent` answers nothing; `error` answers "~ERR"; `bad_crc`
damages the checksum; `delay` (seconds) holds every answer back, a slow
controller; hangup()/reopen() from serial_device.
"""
import re
import threading
import time

import serial_device

HEADER = bytes([0x02, 0xFD, 0xD0, 0x53, 0x00, 0x00])


def checksum(data):
    c = 0
    for b in data:
        c ^= b ^ ((b << 1) & 0xFF)
    return c


def frame(text):
    body = HEADER + bytes([len(text)]) + text.encode("latin-1")
    return body + bytes([checksum(body)])


class HelioSim(serial_device.PtyDevice):
    def __init__(self, link, values=None):
        self.values = dict(values or {})
        self.silent = False
        self.error = False
        self.bad_crc = False
        self.delay = 0
        self.texts = []
        self._partial = b""
        self._values_lock = threading.Lock()
        super().__init__(link)

    def set(self, nr, value):
        with self._values_lock:
            self.values[nr] = value

    def count(self, text):
        with self._values_lock:
            return self.texts.count(text)

    def written(self, nr):
        """The values written to value number nr, in order."""
        with self._values_lock:
            texts = list(self.texts)
        out = []
        for text in texts:
            m = re.fullmatch(r"~\w+,NR=%d,VALUE=([-0-9.]+);" % nr, text)
            if m:
                out.append(float(m.group(1)))
        return out

    def received(self, data):
        self._partial += data
        while len(self._partial) >= 7 and len(self._partial) >= 8 + self._partial[6]:
            n = self._partial[6]
            text = self._partial[7:7 + n].decode("latin-1")
            self._partial = self._partial[8 + n:]
            answer = self._answer(text)
            if answer is None or self.silent:
                continue
            out = bytearray(frame("~ERR;" if self.error else answer))
            if self.bad_crc:
                out[-1] ^= 0xFF
            if self.delay:
                time.sleep(self.delay)
            self.send(out)

    def _answer(self, text):
        with self._values_lock:
            self.texts.append(text)
            if text == "~LIN;":
                return "~LIN;OK;"
            m = re.fullmatch(r"~(\w+),NR=(\d+),VALUE=([-0-9.]+);", text)
            if m:
                self.values[int(m.group(2))] = m.group(3)
                return "~%s,NR=%s,VAL=%s;" % m.groups()
            m = re.fullmatch(r"~(\w+),NR=(\d+);", text)
            if m:
                return "~%s,NR=%s,VAL=%s;" % (m.group(1), m.group(2), self.values.get(int(m.group(2)), "0"))
            return None
