"""What the tests and the benchmarks of the doors' slots share: a Modbus
TCP master by hand (a read request, its reply, Debian's mbpoll connecting
for one poll), an app of the web app by hand (the upgrade, a log-in, a
command), and a flood of connections, each from one of many loopback
addresses (every 127.x address is a host of its own to the server)."""
import base64
import json
import os
import socket
import struct
import subprocess
import threading
import time


def connect_from(port, source, timeout=10):
    """A connection to the loopback's `port` from the address `source`."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT: the port is picked at the connect
    s.bind((source, 0))
    s.settimeout(timeout)
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


def hosts(count, first=10):
    """`count` loopback addresses, each a host of its own, from 127.<first>.0.1 on."""
    return ["127.%d.%d.%d" % (first + i // 62500, i // 250 % 250, 1 + i % 250) for i in range(count)]


def ws_open(port, source, timeout=10):
    """A web app connection, upgraded and greeted (cmd_on_accept)."""
    s = connect_from(port, source, timeout)
    try:
        key = base64.b64encode(os.urandom(16))
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
        got = b""
        while b"cmd_on_accept" not in got:
            part = s.recv(4096)
            if not part:
                raise OSError("closed before the upgrade")
            got += part
    except OSError:
        s.close()
        raise
    return s


def ws_frame(obj):
    """A masked text frame of the JSON of obj, as an app sends it."""
    payload, mask = json.dumps(obj).encode(), b"\x11\x22\x33\x44"
    n = len(payload)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n <= 125 else bytes([0xFE]) + struct.pack(">H", n))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def ws_until(s, data, end):
    """Sends data and reads until `end` has come: True, or False when the
    connection ended first."""
    s.sendall(data)
    got = b""
    while end not in got:
        part = s.recv(4096)
        if not part:
            return False
        got += part
    return True


def ws_log_in(s, user, passwd):
    """The log-in's answer: "true", "false ..." with its error, or "closed"."""
    s.sendall(ws_frame({"cmd": "cmd_request_auth", "user": user, "passwd": passwd}))
    got = b""
    try:
        while b"cmd_auth_response" not in got or not got.endswith(b"}"):
            part = s.recv(4096)
            if not part:
                return "closed"
            got += part
    except OSError:
        return "closed"
    text = got[got.index(b"{", got.index(b"cmd_auth_response") - 10):].decode(errors="replace")
    return ("true" if '"value":"true"' in text else "false") + (" too many connections" if "too many" in text else "")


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
