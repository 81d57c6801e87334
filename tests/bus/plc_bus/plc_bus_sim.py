"""A PLC-BUS interface with its modules on a pseudo-terminal, for tests.

The program under test opens the terminal side through a symbolic link as
its PLC-BUS line. Every 8-byte command frame it sends
(02 05 user home/unit command data1 data2 03) is recorded; the modules take
on (2), off (3), dim (4), bright (5) and preset dim (12, data 1 = level),
and answer a state request (15) with their state: 02 05 user home/unit
1D level 00 03 when on, 1E when off (the interface's codes; the server reads
their low four bits, 13 and 14). Frames and noise can be injected, and the
line can hang up and come back on a new terminal behind the same link.
"""
import threading
import time

import pty_line

STATE_ON, STATE_OFF = 0x1D, 0x1E


def frame(user, home_unit, command, data1=0, data2=0):
    return bytes([0x02, 0x05, user, home_unit, command, data1, data2, 0x03])


class PlcBusSim:
    def __init__(self, link, modules):
        """modules: the (user, home/unit) addresses that answer."""
        self.link = link
        self.levels = {m: 0 for m in modules}
        self.frames = []
        self._lock = threading.Lock()
        self._stop = False
        self._reset = False
        self.line = pty_line.PtyLine(link)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def reopen(self):
        """The line hangs up; a new terminal takes its place."""
        self.line.reopen()
        self._reset = True

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        self.line.close()

    def inject(self, data):
        self.line.write(data)

    def frames_copy(self):
        with self._lock:
            return list(self.frames)

    def _run(self):
        buf = b""
        while not self._stop:
            if self._reset:
                self._reset, buf = False, b""
            data = self.line.read()
            if not data:
                time.sleep(0.005)
                continue
            buf += data
            while len(buf) >= 8:
                f, buf = buf[:8], buf[8:]
                with self._lock:
                    self.frames.append(f)
                self._take(f)

    def _take(self, f):
        address = (f[2], f[3])
        if address not in self.levels:
            return
        command = f[4] & 0x1F
        if command == 2:
            self.levels[address] = 100
        elif command == 3:
            self.levels[address] = 0
        elif command == 4:
            self.levels[address] = max(0, self.levels[address] - 10)
        elif command == 5:
            self.levels[address] = min(100, self.levels[address] + 10)
        elif command == 12:
            self.levels[address] = f[5]
        elif command == 15:
            level = self.levels[address]
            self.line.write(frame(f[2], f[3], STATE_ON if level else STATE_OFF, level))
