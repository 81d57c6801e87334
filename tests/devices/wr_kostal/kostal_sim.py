"""A Kostal inverter on a loopback TCP port, for end-to-end tests.

It answers the four 8-byte requests (0x62, id, 0x03, id, 0x00, command,
checksum, 0x00) with the fixed-size replies the server reads:

    0x45 (11 bytes) yield       u32 at 5
    0x9D (11 bytes) counter     u32 at 5
    0x57 (15 bytes) state byte 5, error flag 6, error code u16 at 7
    0x43 (73 bytes) three DC inputs (u16 a, b, c from 5, 10 bytes each),
                    three phases (u16 d, e, f from 35, 8 bytes each)

and records every request. Per command it can also misbehave: answer only
a part of the reply, add bytes to it, or stay silent.
"""
import socket
import struct
import threading

REPLY_SIZES = {0x45: 11, 0x9D: 11, 0x57: 15, 0x43: 73}


class KostalSim:
    def __init__(self, state=3, yield_wh=123456, dc=((350, 2, 700), (360, 3, 1080), (0, 0, 0)),
                 phases=((230, 3, 690), (231, 3, 693), (229, 3, 687))):
        self.state = state
        self.yield_wh = yield_wh
        self.dc = dc
        self.phases = phases
        self.modes = {}  # command -> "part", "surplus" or "silent"
        self.requests = []
        self.connections = 0
        self._stop = False
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def close(self):
        self._stop = True
        self._thread.join(5)
        self.sock.close()

    def reply(self, command):
        r = bytearray(b"\xa5" * REPLY_SIZES[command])
        r[0], r[1] = 0xE2, command
        if command == 0x45:
            struct.pack_into("<I", r, 5, self.yield_wh)
        elif command == 0x9D:
            struct.pack_into("<I", r, 5, 7)
        elif command == 0x57:
            struct.pack_into("<BBH", r, 5, self.state, 0, 0)
        else:
            for k, (a, b, c) in enumerate(self.dc):
                struct.pack_into("<HHH", r, 5 + 10 * k, a, b, c)
            for p, (d, e, f) in enumerate(self.phases):
                struct.pack_into("<HHH", r, 35 + 8 * p, d, e, f)
        return bytes(r)

    def _run(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.connections += 1
            with conn:
                self._serve(conn)

    def _serve(self, conn):
        conn.settimeout(0.1)
        buf = b""
        while not self._stop:
            try:
                chunk = conn.recv(64)
            except socket.timeout:
                continue
            if not chunk:
                return
            buf += chunk
            while len(buf) >= 8:
                req, buf = buf[:8], buf[8:]
                self.requests.append(req)
                command = req[5]
                mode = self.modes.get(command)
                if command not in REPLY_SIZES or mode == "silent":
                    continue
                reply = self.reply(command)
                if mode == "part":
                    reply = reply[:5]
                elif mode == "surplus":
                    reply += b"\x01\x02\x03"
                conn.sendall(reply)
