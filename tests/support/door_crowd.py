"""What the tests and the benchmarks of the doors' slots share: a Modbus
TCP master by hand (a read request, its reply, Debian's mbpoll connecting
for one poll) and a flood of connections that send nothing, each from one
of many loopback addresses (every 127.x address is a host of its own to the
server)."""
import struct
import subprocess
import threading
import time


def read_request(tid):
    """A read of one holding register (2) of unit 1."""
    return struct.pack(">HHHBBHH", tid & 0xFFFF, 0, 6, 1, 3, 2, 1)


def read_reply(sock):
    """One whole Modbus TCP frame, or what came before the connection ended."""
    reply = b""
    while len(reply) < 6 or len(reply) < 6 + struct.unpack(">H", reply[4:6])[0]:
        chunk = sock.recv(300)
        if not chunk:
            break
        reply += chunk
    return reply


def exchange(sock, request):
    sock.sendall(request)
    return read_reply(sock)


def mbpoll_read(timeout_s=2, port=502):
    """What mbpoll prints for one read of holding register 2 on this host."""
    out = subprocess.run(["mbpoll", "-m", "tcp", "-a", "1", "-0", "-1", "-o", str(timeout_s), "-r", "2", "-t", "4",
                          "-p", str(port), "127.0.0.1"], capture_output=True, text=True, timeout=60)
    return out.stdout + out.stderr


class ConnectFlood:
    """Connections made by connect(source), from `hosts` in turn, `rate` a
    second, that send nothing; each is held until the server closes it or
    for `hold` seconds. A thread of its own until stop(); `opened` counts
    them."""

    def __init__(self, connect, hosts, rate, hold=2.0):
        self.connect, self.hosts, self.pace, self.hold = connect, hosts, 1.0 / rate, hold
        self.opened = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        held, i, due = [], 0, time.monotonic()
        while not self._stop.is_set():
            due += self.pace
            self._stop.wait(max(0.0, due - time.monotonic()))  # its pace, not a wait
            try:
                sock = self.connect(self.hosts[i % len(self.hosts)])
                sock.setblocking(False)  # looked at, never waited on
                held.append((time.monotonic(), sock))
                self.opened += 1
            except OSError:
                pass
            i += 1
            now, keep = time.monotonic(), []
            for since, sock in held:
                if now - since > self.hold or ended(sock):
                    sock.close()
                else:
                    keep.append((since, sock))
            held = keep
        for _, sock in held:
            sock.close()

    def stop(self):
        self._stop.set()
        self._thread.join()


def ended(sock):
    """True when the server has ended the connection (looked at without
    waiting: the socket is made non-blocking)."""
    sock.setblocking(False)
    try:
        return sock.recv(65536) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
