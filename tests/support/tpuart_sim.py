"""A TP-UART interface chip on a pseudo-terminal, for tests.

The program under test opens the terminal side (or a symbolic link to it)
as its TP-UART line. The simulator takes the chip's byte stream apart:
reset requests (0x01) are answered with the reset indication 0x03, state
requests (0x02) with a state indication, and every frame sent as
(0x80 + i, byte i) pairs closed by (0x40 + n, checksum) is answered as the
test wishes: positive confirmation 0x8B, negative 0x0B, a given byte, or
nothing at all. Bus frames and any other bytes can be injected; while the
program reads slower than they come, the injection waits for room, up to
a deadline, and says how much went.

Used in-process (class TpUartSim) by the end-to-end tests, and as a program
that the unit tests drive through standard input and output:

  python3 tpuart_sim.py [--link PATH]

prints "ready <terminal path>" and then one line per event ("frame <hex>",
"reset", "state-request", "ack-info <hex>", "bad <hex>"); it reads commands,
one per line:

  mode ok|fail|silent|<hex byte>   how every following frame is answered
  answers <a> <b> ...              answers for the next frames, then the mode
  delay <ms>                       frames are answered this much later (a
                                   slow bus: the chip confirms a frame once
                                   it is on the bus)
  mute on|off                      no answer at all, not even to a reset (a
                                   line where no chip listens)
  echo on|off                      every byte the program writes comes back
                                   (a terminal that is not the chip; with
                                   mute on, only the echo comes)
  inject <hex bytes>               bytes to the line (bus frames, noise);
                                   "short <count>" when only count went
  hangup                           the adapter is pulled: its link goes and
                                   the line closes (the program reads EIO)
  reopen                           a new terminal (the link points to it)
  quit
"""
import argparse
import os
import select
import sys
import termios
import threading

import serial_device


def checksum(frame):
    c = 0xFF
    for b in frame:
        c ^= b
    return c


def group_frame(src, dst, cmd, value=None, data=b"", repeated=False):
    """A TP1 standard frame to a group address; src (area, line, device),
    dst (main, middle, sub); a 6-bit value or data bytes."""
    length = 1 + len(data)
    frame = bytearray([0x9C if repeated else 0xBC, (src[0] << 4) | src[1], src[2], (dst[0] << 3) | dst[1], dst[2],
                       0xE0 | length, 0x00, ((cmd & 3) << 6) | ((value or 0) & 0x3F if not data else 0)])
    frame += data
    frame.append(checksum(frame))
    return bytes(frame)


def written_values(frames, dst):
    """The 4-byte values written to the group address dst (main, middle,
    sub) among the frames, in order; the repeats of a try the chip answered
    late count once."""
    out = []
    for f in frames:
        if len(f) >= 12 and f[3] == (dst[0] << 3 | dst[1]) and f[4] == dst[2] and f[7] & 0xC0 == 0x80:
            v = int.from_bytes(f[8:12], "big")
            if not out or out[-1] != v:
                out.append(v)
    return out


class TpUartSim(serial_device.Terminal):
    ANSWERS = {"ok": 0x8B, "fail": 0x0B, "silent": None}

    def __init__(self, link=None, on_event=None):
        self.on_event = on_event or (lambda kind, data: None)
        self.mode = 0x8B
        self.answers = []
        self.delay = 0.0
        self.mute = False
        self.echo = False
        self.frames = []
        self.resets = 0
        self._partial = bytearray()
        self._expect = 0
        # Answers decided with the mode or answers in force then, and not
        # on the line yet (a slow bus's come late).
        self._answer_lock = threading.Lock()
        self._owed = 0
        super().__init__(link)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    # --- the terminal
    def _line_to_default(self):
        # A program resets the chip and then reopens its line. A pseudo-
        # terminal drops the parity bit the program sets, and some kernels
        # refuse to set it again unless the speed changes too: put the line
        # back to the terminal's default speed in the meantime.
        with self._lock:
            if self.master is None:
                return
            try:
                attrs = termios.tcgetattr(self.master)
                attrs[4] = attrs[5] = termios.B38400
                termios.tcsetattr(self.master, termios.TCSANOW, attrs)
            except termios.error:
                pass

    def inject(self, data, timeout=5.0):
        """Bytes to the line (Terminal.write): the count written, which is
        short of len(data) only when the program's reader fell behind for
        `timeout` seconds or the line was hung up."""
        return self.write(data, timeout)

    def set_mode(self, mode):
        """How every following frame is answered: a frame taken before is
        answered as the mode was then (owes_answers tells when those are
        on the line)."""
        with self._answer_lock:
            self.mode = self.ANSWERS[mode] if mode in self.ANSWERS else int(mode, 16)

    def set_answers(self, answers):
        with self._answer_lock:
            self.answers = [self.ANSWERS[a] if a in self.ANSWERS else int(a, 16) for a in answers]

    def owes_answers(self):
        """Whether an answer to a frame taken so far is still to come."""
        with self._answer_lock:
            return self._owed > 0

    def _answer(self, answer):
        self.inject([answer])
        with self._answer_lock:
            self._owed -= 1

    # --- the chip's side of the stream
    def _run(self):
        while not self._stop:
            with self._lock:
                master = self.master
            if master is None:
                threading.Event().wait(0.02)
                continue
            try:
                ready, _, _ = select.select([master], [], [], 0.05)
                if not ready:
                    continue
                data = os.read(master, 256)
            except OSError:
                # EIO while nobody holds the terminal side open (the program
                # closes and reopens it on a reset), EAGAIN when it took the
                # line between the select and the read, or the line was hung up.
                threading.Event().wait(0.02)
                continue
            if self.echo:
                self.inject(data)
            for b in data:
                self._take(b)

    def _take(self, b):
        if self._expect:
            kind = self._expect
            self._expect = 0
            if kind == "data":
                self._partial.append(b)
            else:
                frame = bytes(self._partial)
                self._partial = bytearray()
                if kind != len(frame) or b != checksum(frame):
                    self.on_event("bad", frame + bytes([b]))
                    return
                self.frames.append(frame + bytes([b]))
                self.on_event("frame", frame + bytes([b]))
                with self._answer_lock:
                    answer = self.answers.pop(0) if self.answers else self.mode
                    owed = answer is not None and not self.mute
                    if owed:
                        self._owed += 1
                if owed:
                    if self.delay > 0:
                        threading.Timer(self.delay, self._answer, [answer]).start()
                    else:
                        self._answer(answer)
            return
        if b == 0x01:
            self._partial = bytearray()
            self.resets += 1
            self._line_to_default()
            self.on_event("reset", b"")
            if not self.mute:
                self.inject([0x03])
        elif b == 0x02:
            self.on_event("state-request", b"")
            if not self.mute:
                self.inject([0x07])
        elif 0x10 <= b <= 0x17:
            # The acknowledge information a program gives for a received
            # frame: a service of its own, which may come between the bytes
            # of a frame it sends.
            self.on_event("ack-info", bytes([b]))
        elif 0x80 <= b <= 0xBF and (b & 0x3F) == len(self._partial):
            self._expect = "data"
        elif 0x40 <= b <= 0x7F and self._partial:
            self._expect = b & 0x3F
        else:
            self.on_event("bad", bytes([b]))
            self._partial = bytearray()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--link")
    args = parser.parse_args()
    out_lock = threading.Lock()

    def report(kind, data):
        with out_lock:
            sys.stdout.write(kind + (" " + data.hex() if data else "") + "\n")
            sys.stdout.flush()

    sim = TpUartSim(args.link, report)
    report("ready " + sim.path, b"")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, rest = words[0], words[1:]
        if cmd == "mode":
            sim.set_mode(rest[0])
        elif cmd == "answers":
            sim.set_answers(rest)
        elif cmd == "delay":
            sim.delay = int(rest[0]) / 1000.0
        elif cmd == "mute":
            sim.mute = rest[0] == "on"
        elif cmd == "echo":
            sim.echo = rest[0] == "on"
        elif cmd == "inject":
            data = bytes.fromhex("".join(rest))
            written = sim.inject(data)
            if written < len(data):
                report("short %d" % written, b"")
        elif cmd == "hangup":
            sim.hangup()
        elif cmd == "reopen":
            sim.reopen()
            report("ready " + sim.path, b"")
        elif cmd == "quit":
            break
        report("done " + cmd, b"")
    sim.close()


if __name__ == "__main__":
    main()
