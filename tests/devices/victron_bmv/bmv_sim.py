"""A battery monitor on a pseudo-terminal: every period it prints a block of
"label TAB value" lines ended by CR LF, as the monitor's text output does.

Misbehaviour: `silent` stops the output; `noise` lines (without a TAB, with
an unknown label, a switch that says neither ON nor OFF, a label cut short,
a line of a TAB alone) go into every block; `long_line()` sends one line too
long for the reader; hangup()/reopen() from serial_device.
"""
import threading

import serial_device

NOISE = b"no tab here\r\nPID\t0x203\r\nAlarm\tmaybe\r\nSO\r\n\t\r\n"


class BmvSim(serial_device.StreamingDevice):
    def __init__(self, link, values=None, period=0.1):
        self.values = dict(values or {})
        self.noise = False
        self._values_lock = threading.Lock()
        super().__init__(link, period)

    def set(self, label, text):
        with self._values_lock:
            self.values[label] = text

    def chunk(self):
        with self._values_lock:
            lines = b"".join(b"%s\t%s\r\n" % (k.encode(), v.encode()) for k, v in self.values.items())
        return (NOISE if self.noise else b"") + lines

    def long_line(self):
        self.send(b"H1\t" + b"1" * 300 + b"\r\n")
