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
import os
import pty
import select
import threading
import tty

STATE_ON, STATE_OFF = 0x1D, 0x1E


def frame(user, home_unit, command, data1=0, data2=0):
    return bytes([0x02, 0x05, user, home_unit, command, data1, data2, 0x03])


class PlcBusSim:
    def __init__(self, link, modules):
        """modules: the (user, home/unit) addresses that answer."""
        self.link = link
        self.levels = {m: 0 for m in modules}
        self.frames = []
        self.answer_states = True
        self._lock = threading.Lock()
        self._stop = False
        self._open()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _open(self):
        master, slave = pty.openpty()
        tty.setraw(slave)
        self.master, self.slave = master, slave
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(os.ttyname(slave), self.link)
        self._buf = b""

    def _close_terminal(self):
        os.close(self.master)
        os.close(self.slave)

    def reopen(self):
        """The line hangs up; a new terminal takes its place."""
        with self._lock:
            self._close_terminal()
            self._open()

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        self._close_terminal()
        if os.path.lexists(self.link):
            os.unlink(self.link)

    def inject(self, data):
        with self._lock:
            os.write(self.master, data)

    def frames_copy(self):
        with self._lock:
            return list(self.frames)

    def _run(self):
        while not self._stop:
            with self._lock:
                master = self.master
                ready, _, _ = select.select([master], [], [], 0)
                if ready:
                    try:
                        self._buf += os.read(master, 1024)
                    except OSError:
                        pass
                    while len(self._buf) >= 8:
                        f, self._buf = self._buf[:8], self._buf[8:]
                        self.frames.append(f)
                        self._take(f)
            select.select([], [], [], 0.005)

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
        elif command == 15 and self.answer_states:
            level = self.levels[address]
            os.write(self.master, frame(f[2], f[3], STATE_ON if level else STATE_OFF, level))
