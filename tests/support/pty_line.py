"""The serial line of a device simulator: a pseudo-terminal in raw mode that
the program under test reaches through a symbolic link. The slave side stays
open here, so the program closing its port between two exchanges is no
hang-up; reopen() removes the link, hangs the line up and puts a new
terminal behind the same link. Safe to use from the simulator's thread and
the test at once.
"""
import os
import select
import threading

import serial_device


class PtyLine:
    def __init__(self, link):
        self.link = link
        self._lock = threading.Lock()
        self._open()

    def _open(self):
        self.master, self.slave, path = serial_device.open_terminal()
        serial_device.point_link(self.link, path)

    def _close(self):
        os.close(self.master)
        os.close(self.slave)

    def read(self):
        """What the program wrote so far (b"" when nothing)."""
        with self._lock:
            if not select.select([self.master], [], [], 0)[0]:
                return b""
            try:
                return os.read(self.master, 4096)
            except OSError:
                return b""

    def write(self, data):
        with self._lock:
            os.write(self.master, data)

    def reopen(self):
        with self._lock:
            serial_device.remove_link(self.link)
            self._close()
            self._open()

    def close(self):
        with self._lock:
            serial_device.remove_link(self.link)
            self._close()
