"""An intrusion-alarm panel on a pseudo-terminal, for end-to-end tests.

The program under test opens the terminal side (a symbolic link to it) as
its panel line. The simulator speaks the panel's half-duplex protocol:
either side writes ENQ, the other answers ACK, the framed message follows

    STX, L, L, STX, A, F, N, data (L - 3 bytes), checksum, ETX

and is acknowledged again. The server's poll requests are answered with the
status reports the test has set, as the panel variants do:

    variant 0: request F 0x90 .. 0x97 -> report F 0x20 .. 0x27
    variants 1, 2: request (0xAE, n) -> short groups (0x3E, n),
                   request (0x9E, 0) -> area summary (0x33)

Every frame the server sends is recorded (f, n, data, address). The panel
also misbehaves on request: a report with a bad checksum or with a wrong
length, an ENQ of its own answering the server's next ENQ (a collision), or
no answer at all (silence). A message of the panel's whose ENQ the server
says nothing to in time goes again, as a panel repeats it.
"""
import os
import pty
import select
import threading
import time
import tty

STX, ETX, ENQ, ACK, NAK = 0x02, 0x03, 0x05, 0x06, 0x15

REPORT_SIZES = {0x20: 32, 0x21: 16, 0x22: 16, 0x23: 16, 0x24: 30, 0x25: 30, 0x26: 30, 0x27: 2,
                0x3E: 16, 0x33: 4}


def frame(a, f, n, data=b""):
    data = bytes(data)
    length = len(data) + 3
    return bytes([STX, length, length, STX, a, f, n]) + data + bytes([(a + f + n + sum(data)) % 256, ETX])


class AbiPanelSim:
    # A message of ours whose ENQ the server said nothing to is offered
    # again, as a panel does, this many times in all.
    SEND_TRIES = 5

    def __init__(self, link, variant=0):
        self.link = link
        self.variant = variant
        self.received = []      # (a, f, n, data) of every frame the server sent
        self.answers = []       # the server's answers to our frames (ACK, NAK, None)
        self.reports = {}       # report F (and N for 0x3E) -> data bytes
        self.silent = False
        self._collide = []      # frames sent as the answer to the server's next ENQ
        self._misbehave = []    # "checksum" or "length": how the next report goes wrong
        self._outgoing = []
        self._pushback = None
        self._lock = threading.Lock()
        self._stop = False
        master, slave = pty.openpty()
        tty.setraw(slave)
        self.master = master
        self._slave = slave  # kept open: the panel never sees a hang-up
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.ttyname(slave), link)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def close(self):
        self._stop = True
        self._thread.join(5)
        os.close(self.master)
        os.close(self._slave)
        if os.path.lexists(self.link):
            os.unlink(self.link)

    # --- what the test sets
    def set_report(self, f, data, n=None):
        with self._lock:
            self.reports[(f, n) if f == 0x3E else f] = bytes(data)

    def send(self, f, n=0, data=b"", collide=False):
        raw = frame(0, f, n, data)
        with self._lock:
            if collide:
                self._collide.append(raw)
            else:
                self._outgoing.append((raw, 0))

    def misbehave(self, how):
        """The next report goes out with a bad "checksum" or a wrong "length"."""
        with self._lock:
            self._misbehave.append(how)

    def requests(self):
        with self._lock:
            return [(f, n) for _, f, n, _ in self.received]

    # --- the line
    def _read(self, timeout):
        if self._pushback is not None:
            b, self._pushback = self._pushback, None
            return b
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            return None
        try:
            data = os.read(self.master, 1)
        except OSError:
            time.sleep(timeout)
            return None
        return data[0] if data else None

    def _write(self, data):
        try:
            os.write(self.master, bytes(data))
        except OSError:
            pass

    def _read_frame(self):
        head = bytearray()
        while len(head) < 7:
            b = self._read(1.0)
            if b is None:
                return None
            head.append(b)
        rest = bytearray()
        want = max(head[1] - 3, 0) + 2
        while len(rest) < want:
            b = self._read(1.0)
            if b is None:
                return None
            rest.append(b)
        return bytes(head + rest)

    def _send_frame(self, raw):
        """Sends raw: False when the server said nothing to our ENQ, so the
        frame never went and may go again."""
        self._write([ENQ])
        b = self._read(1.0)
        while b == ENQ:  # the server's ENQ crossing ours: it answers ours next
            b = self._read(1.0)
        if b != ACK:
            self.answers.append(None)
            return b is not None
        self._write(raw)
        answer = self._read(1.0)
        if answer == ENQ:
            self._pushback = answer
            answer = None
        self.answers.append(answer)
        return True

    def _report_for(self, f, n):
        if self.variant == 0 and 0x90 <= f <= 0x97:
            key = rf = f - 0x70
        elif self.variant in (1, 2) and f == 0xAE:
            rf, key = 0x3E, (0x3E, n)
        elif self.variant in (1, 2) and f == 0x9E:
            rf = key = 0x33
        else:
            return None
        with self._lock:
            data = self.reports.get(key, bytes(REPORT_SIZES[rf]))
            how = self._misbehave.pop(0) if self._misbehave else None
        raw = bytearray(frame(0, rf, n if rf == 0x3E else 0, data))
        if how == "checksum":
            raw[-2] ^= 0xFF
        elif how == "length":
            raw[2] ^= 0x01
        return bytes(raw)

    def _run(self):
        while not self._stop:
            with self._lock:
                out = self._outgoing.pop(0) if self._outgoing and self._pushback is None else None
            if out:
                raw, tries = out
                if not self._send_frame(raw) and tries + 1 < self.SEND_TRIES:
                    with self._lock:
                        self._outgoing.insert(0, (raw, tries + 1))
                continue
            b = self._read(0.01)
            if b != ENQ or self.silent:
                continue
            with self._lock:
                collide = self._collide.pop(0) if self._collide else None
            if collide:
                if not self._send_frame(collide):
                    with self._lock:
                        self._outgoing.insert(0, (collide, 1))
                continue
            self._write([ACK])
            raw = self._read_frame()
            if raw is None:
                continue
            a, f, n, data = raw[4], raw[5], raw[6], raw[7:-2]
            with self._lock:
                self.received.append((a, f, n, bytes(data)))
            self._write([ACK])
            report = self._report_for(f, n)
            if report:
                with self._lock:
                    self._outgoing.append((report, 0))
