"""A weather station on a pseudo-terminal: every period it sends a telegram
of layout W ('W', 34 field characters, a four-digit decimal checksum of the
sum of the characters before it, ETX) or, with `layout_g`, of layout G (20
fields, checksum over characters 0 .. 55 in 56 .. 59).

Misbehaviour: `silent` stops the output; `noise` puts bytes before every
telegram; `bad_checksum` sends a wrong sum; `cut` sends a telegram cut short
of its layout (refused by the reader); hangup()/reopen() from
serial_device.
"""
import threading

import serial_device

# Widths of the fields 0 .. 15 (characters 1 .. 34).
WIDTHS = (5, 2, 2, 2, 1, 3, 4, 1, 1, 2, 2, 2, 2, 2, 2, 1)
G_TAIL = ((5, None), (5, None), (1, "x"), (5, None), (1, "x"), (4, None))


def checksum(text):
    return "%04d" % (sum(text.encode("latin-1")) % 10000)


class ElsnerSim(serial_device.StreamingDevice):
    def __init__(self, link, fields=None, period=0.1):
        self.fields = list(fields or ["+21.5", "05", "06", "07", "N", "120", "03.4", "N", "N", "11", "12", "13",
                                      "14", "15", "16", "?", "01000", "02000", "+03.0", "0450"])
        self.layout_g = False
        self.noise = False
        self.bad_checksum = False
        self.cut = False
        self._fields_lock = threading.Lock()
        super().__init__(link, period)

    def set(self, index, text):
        with self._fields_lock:
            self.fields[index] = text

    def telegram(self):
        with self._fields_lock:
            body = "".join(f.rjust(w)[:w] for f, w in zip(self.fields, WIDTHS))
            if self.layout_g:
                tail = ""
                extra = iter(self.fields[16:20])
                for width, fixed in G_TAIL:
                    tail += fixed if fixed else next(extra).rjust(width)[:width]
                body = "G" + body + tail
            else:
                body = "W" + body
        if self.cut:
            body = body[:20]
        sum_text = checksum(body)
        if self.bad_checksum:
            sum_text = "%04d" % ((int(sum_text) + 1) % 10000)
        return (body + sum_text).encode("latin-1") + b"\x03"

    def chunk(self):
        return (b"\r\n\x00#noise" if self.noise else b"") + self.telegram()
