"""M-Bus meters on a pseudo-terminal, for tests.

The program under test opens the terminal side through a symbolic link as
its M-Bus line. The simulator takes the master's frames apart (short frames
10 C A CS 16 and long frames 68 L L 68 C A CI data CS 16, EN 13757-2) and
answers as meters at their primary addresses do:

  REQ_UD2 (C = 5B/7B)      a long RSP_UD frame (C = 08, CI = 72) of the meter's kind
  SND_NKE (C = 40)         E5
  SND_UD set address       E5, and the meter answers at its new address
  (CI 51, data 01 7A n)
  any other short frame    E5 (the baud-rate commands)

Meter kinds: heat, water, electricity and gas. Their replies are built from
the layout of EN 13757-3: the 12-byte data header (identification number in
BCD, manufacturer, version, medium, access number, status, signature), then
data records DIF [DIFE] VIF [VIFE] data with fixed-length integers, reals and
BCD numbers, variable-length text and dates of type G (VIF 6C) and F (6D).
The values are our own; RECORDS gives, for each kind, the value the server
should read from each record.

A meter can also misbehave: "silent" (no answer), "bad-checksum", "bad-stop",
"length-mismatch" (L1 != L2) or "short-l" (L = 2).

"""
import struct
import threading
import time

import pty_line

ACK = 0xE5
MEDIUM = {"electricity": 0x02, "gas": 0x03, "heat": 0x04, "water": 0x07}

TEXT_RECORD = lambda text: bytes([0x0D, 0xFD, 0x11, len(text)]) + text.encode("ascii")[::-1]
DATE_2024_05_31 = bytes([0x1F, 0x35])  # type G: day 31, month 5, year 24
DATE_2019_01_01 = bytes([0x61, 0x21])
DATETIME_2024_05_31_1345 = bytes([0x2D, 0x0D, 0x1F, 0x35])  # type F

# Each kind: a list of (record bytes, the value the server reads from it).
# The value text of a record is its number unscaled; a date reads as its year.
RECORDS = {
    "heat": [
        (bytes([0x0C, 0x78, 0x78, 0x56, 0x34, 0x12]), 12345678),        # fabrication number, BCD8
        (bytes([0x04, 0x06, 0xD2, 0x04, 0x00, 0x00]), 1234),            # energy, 10^3 Wh, int32
        (bytes([0x0C, 0x14, 0x27, 0x04, 0x85, 0x02]), 2850427),         # volume, 10^-2 m3, BCD8
        (bytes([0x0A, 0x5A, 0x27, 0x04]), 427),                         # flow temperature, 10^-1 C, BCD4
        (bytes([0x0A, 0x5E, 0x70, 0x02]), 270),                         # return temperature
        (bytes([0x02, 0x6C]) + DATE_2024_05_31, 2024),                  # date
        (TEXT_RECORD("HM-01"), 0),                                      # text
    ],
    "water": [
        (bytes([0x0C, 0x13, 0x89, 0x67, 0x45, 0x23]), 23456789),        # volume, 10^-3 m3, BCD8
        (bytes([0x04, 0x6D]) + DATETIME_2024_05_31_1345, 2024),         # date and time
        (bytes([0x44, 0x13, 0xE8, 0x03, 0x00, 0x00]), 1000),            # volume of storage 1, int32
        (TEXT_RECORD("W123"), 0),
    ],
    "electricity": [
        (bytes([0x04, 0x03, 0xC0, 0xE1, 0xE4, 0x00]), 15000000),        # energy, Wh, int32
        (bytes([0x04, 0x2B, 0x0C, 0xFE, 0xFF, 0xFF]), -500),            # power, W, int32
        (bytes([0x05, 0xFD, 0x48]) + struct.pack("<f", 230.5), 230.5),  # voltage, real32
        (bytes([0x02, 0x6C]) + DATE_2024_05_31, 2024),
    ],
    "gas": [
        (bytes([0x0C, 0x13, 0x21, 0x43, 0x65, 0x00]), 654321),          # volume, 10^-3 m3, BCD8
        (bytes([0x0B, 0x3B, 0x23, 0x01, 0x00]), 123),                   # volume flow, BCD6
        (bytes([0x42, 0x6C]) + DATE_2019_01_01, 2019),                  # date of storage 1
        (bytes([0x01, 0xFD, 0x74, 0x64]), 100),                         # battery days, int8
    ],
}


def checksum(data):
    return sum(data) & 0xFF


def short_frame(c, a):
    return bytes([0x10, c, a, (c + a) & 0xFF, 0x16])


def long_frame(c, a, ci, data):
    body = bytes([c, a, ci]) + data
    n = len(body)
    return bytes([0x68, n, n, 0x68]) + body + bytes([checksum(body), 0x16])


def reply_frame(kind, address, access=0x2A):
    header = bytes([0x78, 0x56, 0x34, 0x12, 0x24, 0x40, 0x01, MEDIUM[kind], access, 0x00, 0x00, 0x00])
    records = b"".join(r for r, _ in RECORDS[kind])
    return long_frame(0x08, address, 0x72, header + records)


def text_form(frame):
    return " ".join("%02X" % b for b in frame)


class MbusMeterSim:
    def __init__(self, link, meters):
        """meters: {primary address: kind}."""
        self.link = link
        self.meters = dict(meters)
        self.modes = {}  # address -> misbehaviour
        self.requests = []
        self._lock = threading.Lock()
        self._stop = False
        self.line = pty_line.PtyLine(link)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        self.line.close()

    def set_mode(self, address, mode):
        with self._lock:
            self.modes[address] = mode

    def requests_copy(self):
        with self._lock:
            return list(self.requests)

    def _run(self):
        buf = b""
        while not self._stop:
            data = self.line.read()
            if not data:
                time.sleep(0.005)
                continue
            buf += data
            while buf:
                size = self._frame_size(buf)
                if size is None or size > len(buf):
                    break
                frame, buf = buf[:size], buf[size:]
                self._answer(frame)

    @staticmethod
    def _frame_size(buf):
        if buf[0] == 0x10:
            return 5
        if buf[0] == 0x68:
            return buf[1] + 6 if len(buf) >= 2 else None
        return 1  # noise: dropped one byte at a time

    def _answer(self, frame):
        with self._lock:
            self.requests.append(frame)
        if frame[0] == 0x10:
            c, a = frame[1], frame[2]
            kind = self.meters.get(a)
            if kind is None:
                return
            mode = self.modes.get(a)
            if c in (0x5B, 0x7B):
                self._send(self._misbehave(reply_frame(kind, a), mode))
            elif mode != "silent":
                self._send(bytes([ACK]))
        elif frame[0] == 0x68 and len(frame) >= 11:
            c, a, ci = frame[4], frame[5], frame[6]
            if c == 0x53 and ci == 0x51 and frame[7:9] == bytes([0x01, 0x7A]) and a in self.meters:
                with self._lock:
                    self.meters[frame[9]] = self.meters.pop(a)
                self._send(bytes([ACK]))

    @staticmethod
    def _misbehave(frame, mode):
        frame = bytearray(frame)
        if mode == "silent":
            return b""
        if mode == "bad-checksum":
            frame[-2] ^= 0xFF
        elif mode == "bad-stop":
            frame[-1] = 0x17
        elif mode == "length-mismatch":
            frame[2] ^= 0x01
        elif mode == "short-l":
            return bytes([0x68, 0x02, 0x02, 0x68, 0x08, 0x01, 0x09, 0x16])
        return bytes(frame)

    def _send(self, data):
        if data:
            self.line.write(data)
