"""A biomass boiler's status output on a pseudo-terminal. In the FROELING
format it prints one "key;value" line per value (CR LF), in the HERZ format
one line of values separated by blanks after a header line. Every period it
prints all its lines again.

Misbehaviour: `silent` stops the output; `noise` adds lines the reader
ignores (keys it does not know or ignores, a line without ";", a line cut
short); hangup()/reopen() from serial_device.
"""
import threading

import serial_device

FROELING_NOISE = b"IAUA;1\r\nXYZ;5\r\nno separator\r\n$;--\r\nKE"


class HerzSim(serial_device.StreamingDevice):
    def __init__(self, link, froeling=True, values=None, period=0.1):
        self.froeling = froeling
        self.values = list(values or [])  # FROELING: (key, text) pairs; HERZ: the pieces
        self.noise = False
        self._values_lock = threading.Lock()
        super().__init__(link, period)

    def set(self, key, text):
        with self._values_lock:
            self.values = [(k, text if k == key else v) for k, v in self.values]

    def set_pieces(self, pieces):
        with self._values_lock:
            self.values = list(pieces)

    def chunk(self):
        with self._values_lock:
            if self.froeling:
                lines = b"".join(b"%s;%s\r\n" % (k.encode(), v.encode()) for k, v in self.values)
                return (FROELING_NOISE + b"\r\n" if self.noise else b"") + lines
            return b"Datum Uhrzeit Kessel\r\n" + " ".join(self.values).encode() + b"\r\n"
