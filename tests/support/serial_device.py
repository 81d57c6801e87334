"""A serial device at the far end of a pseudo-terminal, for the tests of the
device drivers; its terminal helpers (open_terminal, new_terminal,
point_link, Terminal) also serve pty_line.py and tpuart_sim.py.

The program under test opens a symbolic link (`link`) to the terminal side;
the simulator holds the other side. A PtyDevice subclass answers what the
program writes (received) or talks on its own (StreamingDevice).

Every opening of the line by the program is counted: the simulator keeps
the terminal at a speed no driver uses (50 baud), so the speed a driver
sets while it opens the line shows up at once, is recorded in `speeds`, and
is put back. This also lets a driver that asks for parity open the same
terminal again: a pseudo-terminal drops the parity bit, and refuses to set
it again unless the speed changes too.

Misbehaviour that every device shares: `hangup()` pulls the adapter (its
link goes, then the line closes under the program, whose reads fail),
`reopen()` hangs up and offers a new terminal behind the same link.
"""
import os
import pty
import select
import termios
import threading
import time
import tty

IDLE_SPEED = termios.B50
SPEEDS = {getattr(termios, "B%d" % b): b for b in (110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600,
                                                  115200)}


def open_terminal():
    """A fresh pseudo-terminal in raw mode: (master, slave, terminal path)."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


def new_terminal():
    """A fresh pseudo-terminal in raw mode: (master, terminal path). The
    terminal side is closed again, so the program is its only user."""
    master, slave, path = open_terminal()
    os.close(slave)
    return master, path


def point_link(link, path):
    """Points the symbolic link at path, replacing it in one step."""
    tmp = link + ".new"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink(path, tmp)
    os.replace(tmp, link)


def remove_link(link):
    """Removes the link of a pulled adapter, before its terminal closes: a
    closed terminal's number goes to the next program that asks for one,
    and a program that still looked for its adapter behind the link would
    open that program's terminal, read its bytes and write into it."""
    try:
        os.unlink(link)
    except FileNotFoundError:
        pass  # the end of a test may have removed it with its directory


class Terminal:
    """The simulator's side of one pseudo-terminal, behind `link` when one
    is given. A subclass starts its thread as self._thread and may prepare
    each new terminal before the link points at it (_prepare)."""

    def __init__(self, link=None):
        self.link = link
        self._lock = threading.Lock()
        self._write_lock = threading.Lock()  # one write at a time: their bytes never mix
        self._line = 0  # counts the terminals, so a write never goes on on the next one
        self._stop = False
        self._thread = None
        self.master = None
        self.path = None
        self._open()

    def _prepare(self, master):
        """A new terminal, before the program can find it."""

    def _open(self):
        master, path = new_terminal()
        # Not blocking: select also wakes while the program does not hold
        # the line, and the program may take it again before the read. A
        # read that blocked then would hold the terminal, so closing it
        # would hang nothing up.
        os.set_blocking(master, False)
        self._prepare(master)
        with self._lock:
            self.master, self.path = master, path
        if self.link:
            point_link(self.link, path)

    def hangup(self):
        """Pulls the adapter: its link goes, then the line closes under the
        program (its reads fail)."""
        if self.link:
            remove_link(self.link)
        with self._lock:
            master, self.master = self.master, None
            self._line += 1
        if master is not None:
            os.close(master)

    def write(self, data, timeout=5.0):
        """Writes data to the line. While the program reads slower than this
        writes (the terminal's buffer is full), it waits for room, for at
        most `timeout` seconds in all. Returns the count of bytes written:
        all of them, or fewer when the time ran out or the line was hung up."""
        data = memoryview(bytes(data))
        deadline = time.monotonic() + timeout
        done = 0
        with self._write_lock:
            with self._lock:
                line = self._line
            while done < len(data):
                with self._lock:
                    master = self.master
                    if master is None or self._line != line:
                        break
                    try:
                        done += os.write(master, data[done:])
                        continue
                    except BlockingIOError:
                        pass
                    except OSError:
                        break
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                # Outside the lock, so a hang-up is not held up; the wait is
                # short, since the descriptor may be closed meanwhile.
                try:
                    select.select([], [master], [], min(left, 0.05))
                except (OSError, ValueError):
                    pass
        return done

    def reopen(self):
        """Hangs up and offers a new terminal behind the same link."""
        self.hangup()
        self._open()

    def close(self):
        self._stop = True
        if self._thread:
            self._thread.join(timeout=2)
        self.hangup()


class PtyDevice(Terminal):
    def __init__(self, link):
        self.opens = 0
        self.speeds = []
        super().__init__(link)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _prepare(self, master):
        self._idle_speed(master)

    @staticmethod
    def _idle_speed(master):
        attrs = termios.tcgetattr(master)
        attrs[4] = attrs[5] = IDLE_SPEED
        termios.tcsetattr(master, termios.TCSANOW, attrs)

    def _watch_opening(self, master):
        try:
            speed = termios.tcgetattr(master)[4]
            if speed == IDLE_SPEED:
                return
            self._idle_speed(master)
        except termios.error:
            return
        with self._lock:
            self.opens += 1
            self.speeds.append(SPEEDS.get(speed, speed))

    def _run(self):
        while not self._stop:
            with self._lock:
                master = self.master
            if master is None:
                time.sleep(0.01)
                continue
            self._watch_opening(master)
            try:
                ready, _, _ = select.select([master], [], [], 0.01)
                if not ready:
                    continue
                data = os.read(master, 4096)
            except BlockingIOError:
                continue
            except OSError:
                # EIO while the program does not hold the line open.
                time.sleep(0.01)
                continue
            if data:
                self.received(data)

    # --- for subclasses and tests
    def received(self, data):
        """Bytes the program wrote."""

    def send(self, data):
        """True when all of data went to the line."""
        return self.write(data) == len(data)

    def wait_opens(self, count, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if self.opens >= count:
                    return True
            time.sleep(0.02)
        return False



class StreamingDevice(PtyDevice):
    """A device that talks on its own: every `period` seconds it sends what
    chunk() gives, unless it is `silent`."""

    def __init__(self, link, period=0.1):
        self.period = period
        self.silent = False
        self.sent = 0
        super().__init__(link)
        self._talker = threading.Thread(target=self._talk, daemon=True)
        self._talker.start()

    def chunk(self):
        return b""

    def _talk(self):
        while not self._stop:
            if not self.silent and self.send(self.chunk()):
                self.sent += 1
            time.sleep(self.period)

    def wait_sent(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        start = self.sent
        while time.monotonic() < deadline:
            if self.sent >= start + count:
                return True
            time.sleep(0.02)
        return False
