"""A web app user on a raw websocket, for tests and fault scripts that need
one who writes fast: the upgrade and log-in by hand, masked text frames
built once and sent in batches, and a flood of writes to one address on a
thread of its own while the caller does something else (a panel writing
beside him)."""
import base64
import json
import os
import struct
import threading

import quorvan_server as qs


def ws_text(payload):
    """A masked websocket text frame, as a client sends it."""
    key = b"\x11\x22\x33\x44"
    n = len(payload)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n <= 125 else bytes([0x80 | 126]) + struct.pack(">H", n))
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def ws_write(addr, value):
    """The frame of a write of `value` to the group address (main, middle, sub)."""
    return ws_text(json.dumps({"cmd": "cmd_knx_write", "addr": "%d/%d/%d" % tuple(addr),
                               "value": str(value)}).encode())


def read_until(sock, marker):
    """Reads until `marker` has come."""
    got = b""
    while marker not in got:
        part = sock.recv(65536)
        if not part:
            raise RuntimeError("the web app closed the connection")
        got += part


def read_message(sock):
    """The JSON of the server's next text frame (other frames are skipped),
    or None at the end of the stream."""
    def exact(n):
        data = b""
        while len(data) < n:
            part = sock.recv(n - len(data))
            if not part:
                return None
            data += part
        return data
    while True:
        head = exact(2)
        if head is None:
            return None
        n = head[1] & 0x7F
        if n == 126:
            ext = exact(2)
            if ext is None:
                return None
            n = struct.unpack(">H", ext)[0]
        payload = exact(n) if n else b""
        if payload is None:
            return None
        if head[0] & 0x0F == 1:
            return json.loads(payload.decode())


def connect(port, passwd="secret", timeout=30):
    """A web app connection logged in as root."""
    sock = qs.connect_tcp(port)
    sock.settimeout(timeout)
    key = base64.b64encode(os.urandom(16))
    sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
    read_until(sock, b"cmd_on_accept")
    sock.sendall(ws_text(json.dumps({"cmd": "cmd_request_auth", "passwd": passwd}).encode()))
    read_until(sock, b'"true"')
    return sock


class Flood:
    """The user writes `addr` as fast as the server takes it, on a thread
    of its own, from start() until stop(); `written` counts his writes."""

    def __init__(self, sock, addr, value=1, batch=200):
        self.sock = sock
        self.batch = ws_write(addr, value) * batch
        self.per_batch = batch
        self.written = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        try:
            while not self._stop.is_set():
                self.sock.sendall(self.batch)
                self.written += self.per_batch
        except OSError:
            pass

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(10)
        return self.written
