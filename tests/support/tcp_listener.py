"""Loopback TCP peers for end-to-end tests of modules that connect out: a
listener that hands each accepted connection to handle() on a thread of its
own, and one that keeps the bytes of every connection (a Sonos player, the
relay of the VPN announcement)."""
import socket
import threading
import time


class Listener:
    """Accepts connections until closed; each goes to handle(conn), on a
    thread of its own, or with one_by_one on the accepting thread, so the
    connections are handled in the order they came."""

    def __init__(self, port=0, one_by_one=False, address="127.0.0.1"):
        self.one_by_one = one_by_one
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.one_by_one:
                self.handle(conn)
            else:
                threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        conn.close()

    def close(self):
        # Wakes the accepting thread, so the port is free for the next test.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def read_all(conn, timeout=10):
    """Everything the peer sends until it closes the connection."""
    conn.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = conn.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    conn.close()
    return data


class RecordingListener(Listener):
    """Keeps the bytes of each connection, in the order the connections
    came (a sender that connects, sends and closes in turn)."""

    def __init__(self, port=0):
        self.lock = threading.Lock()
        self.connections = []
        super().__init__(port, one_by_one=True)

    def handle(self, conn):
        data = read_all(conn)
        with self.lock:
            self.connections.append(data)

    def got(self):
        with self.lock:
            return list(self.connections)

    def wait(self, count, timeout=20):
        """The connections once there are `count`, or what came by the time-out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(self.got()) < count:
            time.sleep(0.05)
        return self.got()
