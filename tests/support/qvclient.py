"""A small client of the server's client protocol for end-to-end tests and
the benchmark: 16-byte little-endian header (typ, size, cob_id 8562,
size_org), payload, each ciphered on its own under cipher mode 0 (plain),
1 (XOR pad) or 2 (AES-256 ECB, payload padded to 16 bytes)."""
import base64
import os
import socket
import struct
import time

import msgids

COB_ID = 8562
HEADER = struct.Struct("<IIII")


def write_key_file(base_dir):
    """Fresh keys in the server's key file; returns (pad, aes_key)."""
    pad = base64.b64encode(os.urandom(609)).decode("ascii")  # 812 characters
    key = os.urandom(32)
    path = os.path.join(base_dir, "quorvan_keys.ini")
    with open(path, "w", encoding="ascii") as f:
        f.write("[Keys]\nXorPad=%s\nAesKey=%s\n" % (pad, key.hex()))
    os.chmod(path, 0o600)
    return pad.encode("ascii") + b"\0", key


class Cipher:
    def __init__(self, mode=0, pad=None, key=None):
        self.mode = mode
        self.pad = pad
        self.key = key
        if mode == 2:
            from cryptography.hazmat.primitives.ciphers import Cipher as C, algorithms, modes
            self._aes = C(algorithms.AES(key), modes.ECB())

    def _xor(self, data):
        n = len(self.pad)
        return bytes(b ^ self.pad[i % n] for i, b in enumerate(data))

    def encrypt(self, data):
        if self.mode == 1:
            return self._xor(data)
        if self.mode == 2:
            e = self._aes.encryptor()
            return e.update(data) + e.finalize()
        return data

    def decrypt(self, data):
        if self.mode == 1:
            return self._xor(data)
        if self.mode == 2:
            d = self._aes.decryptor()
            return d.update(data) + d.finalize()
        return data


def frame(typ, payload=b"", cipher=None, size=None, size_org=None, cob_id=COB_ID):
    """One wire message; size, size_org and cob_id can be forged for tests."""
    cipher = cipher or Cipher()
    n = len(payload)
    padded = payload
    if cipher.mode == 2 and n % 16:
        padded = payload + b"\0" * (16 - n % 16)
    hdr = HEADER.pack(typ, len(padded) if size is None else size, cob_id, n if size_org is None else size_org)
    return cipher.encrypt(hdr) + (cipher.encrypt(padded) if padded else b"")


def text_field(text, width=64):
    raw = text.encode("utf-8")
    return raw + b"\0" * (width - len(raw))


class QvClient:
    def __init__(self, port, cipher=None, host="127.0.0.1", timeout=10.0, source=None):
        """source: the local address to connect from (any of 127.0.0.0/8 on
        loopback), so a test can stand for clients on different hosts."""
        self.cipher = cipher or Cipher()
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._buf = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, typ, payload=b""):
        self.sock.sendall(frame(typ, payload, self.cipher))

    def send_raw(self, data):
        self.sock.sendall(data)

    def _read(self, n, deadline):
        while len(self._buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("no message")
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed by the server")
            self._buf += chunk
        out, self._buf = self._buf[:n], self._buf[n:]
        return out

    def recv(self, timeout=15.0):
        """The next message as (typ, payload)."""
        deadline = time.monotonic() + timeout
        typ, size, cob, size_org = HEADER.unpack(self.cipher.decrypt(self._read(16, deadline)))
        if cob != COB_ID:
            raise ValueError("bad cob_id %d" % cob)
        payload = self.cipher.decrypt(self._read(size, deadline)) if size else b""
        return typ, payload[: size_org or size]

    def wait_for(self, typ, timeout=15.0):
        """Skips other messages (value updates, traces) until typ arrives."""
        deadline = time.monotonic() + timeout
        while True:
            t, p = self.recv(max(0.01, deadline - time.monotonic()))
            if t == typ:
                return p

    def wait_match(self, match, timeout=10.0):
        """Reads messages until match(typ, payload) holds; False on time-out."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                typ, payload = self.recv(left)
            except socket.timeout:
                return False
            if match(typ, payload):
                return True

    def expect_none(self, typ, quiet=0.5):
        """True when no message of typ arrives within `quiet` seconds."""
        try:
            self.wait_for(typ, quiet)
            return False
        except socket.timeout:
            return True

    def served(self, timeout=15.0):
        """Returns once the server answers a version request: from then on
        the server counts this client among its panels (a telegram routed
        between accept and that moment does not reach it)."""
        self.send(msgids.ReqVersion)
        self.wait_for(msgids.ReqVersion_Ok, timeout)
        return self

    def check_password(self, password, timeout=15.0):
        """CheckPassword_Ok (109) or CheckPassword_Error (110)."""
        self.send(msgids.CheckPassword, text_field(password))
        deadline = time.monotonic() + timeout
        while True:
            t, _ = self.recv(max(0.01, deadline - time.monotonic()))
            if t in (msgids.CheckPassword_Ok, msgids.CheckPassword_Error):
                return t


def connect(port, timeout=20.0, cipher=None, source=None):
    """A client once the server listens; the listener may open late."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return QvClient(port, cipher, source=source)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def netvar(dst, value_byte, cmd=2, eis=1, frm=10):
    """A 24-byte telegram record: source 1.1.250, dst (main, middle, sub)."""
    data = bytes([value_byte]) + b"\0" * 13
    return bytes([1, 1, 250, eis, dst[0], dst[1], dst[2], frm, cmd, 1]) + data


def netvar_value(dst, value, eis, cmd=2, frm=10):
    """A 24-byte telegram record from 1.1.1 with a value: a switch (EIS 1)
    in one byte, anything else as an IEEE float (EIS 9)."""
    data = bytearray(14)
    if eis == 1:
        data[0] = 1 if value else 0
        length = 1
    else:
        data[0:4] = struct.pack(">f", value)
        length = 5
    return bytes([1, 1, 1, eis]) + bytes(dst) + bytes([frm, cmd, length]) + bytes(data)
