"""A Beckhoff PLC as an ADS server over AMS/TCP, for tests.

It listens on a TCP port (48898 is the real one: tests that use it run in a
network namespace of their own), takes one client at a time and answers
Read, Write, ReadState, AddDeviceNotification and DeleteDeviceNotification
from a memory of index groups. A subscription gets the current value at
once and a DeviceNotification whenever the test changes its bytes. It can
also misbehave: drop the connection, leave ReadState unanswered, or send
whatever bytes the test gives.

Every multi-byte number is little-endian. A packet: the 6-byte AMS/TCP
header (reserved u16, length u32 of what follows), the 32-byte AMS header
(target Net ID 6, target port u16, source Net ID 6, source port u16,
command u16, state flags u16, data length u32, error code u32, invoke id
u32), then the data.

Used in-process (class AdsPlcSim) by the end-to-end tests and the
benchmark, and as a program that the unit tests drive through standard
input and output:

  python3 ads_plc_sim.py [--host 127.0.0.1] [--port 0]

prints "ready <port>" and then one line per event ("connect", "disconnect",
"read <group> <offset> <length>", "write <group> <offset> <hex>",
"readstate", "add <handle> <group> <offset> <length> <mode>",
"delete <handle>", "bad <what>"); it reads commands, one per line, and
answers each with "done <word>":

  set <group> <offset> <hex>     changes memory; subscriptions over it are notified
  notify <handle> <hex>          one notification sample for a handle
  raw <hex>                      bytes to the client as they are
  readstate answer|silent        whether ReadState is answered
  reads answer|silent            whether Read is answered
  drop                           closes the client's connection
  quit
"""
import argparse
import socket
import struct
import sys
import threading

AMS_TCP = struct.Struct("<HI")
AMS = struct.Struct("<6sH6sHHHIII")
READ, WRITE, READSTATE, ADD, DELETE, NOTIFY = 2, 3, 4, 6, 7, 8
RESPONSE_FLAGS = 5  # ADS command, response


def packet(command, invoke, data, target=b"\0" * 6, target_port=0, source=b"\0" * 6, source_port=800,
           error=0, flags=RESPONSE_FLAGS):
    """One whole AMS/TCP packet."""
    head = AMS.pack(target, target_port, source, source_port, command, flags, len(data), error, invoke)
    return AMS_TCP.pack(0, len(head) + len(data)) + head + data


def notification(samples, stamps=1):
    """DeviceNotification data: (handle, bytes) samples in `stamps` stamps."""
    body = b""
    for _ in range(stamps):
        body += struct.pack("<QI", 0x01D0000000000000, len(samples))
        for handle, data in samples:
            body += struct.pack("<II", handle, len(data)) + data
    return struct.pack("<II", len(body) + 4, stamps) + body


class AdsPlcSim:
    def __init__(self, host="127.0.0.1", port=48898, on_event=None):
        self.on_event = on_event or (lambda line: None)
        self.memory = {}          # index group -> bytearray
        self.subscriptions = {}   # handle -> (group, offset, length)
        self.next_handle = 1
        self.answer_readstate = True
        self.answer_reads = True
        self.events = []
        self.requests = []        # (command, header tuple, data) of every packet received
        self._lock = threading.Lock()
        self._send_lock = threading.Lock()
        self._conn = None
        self._client_head = None  # (net id, port) of the client, to address what we send
        self._stop = False
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    # ---------------------------------------------------------- test side

    def event(self, line):
        with self._lock:
            self.events.append(line)
        self.on_event(line)

    def count(self, prefix):
        with self._lock:
            return sum(1 for e in self.events if e.startswith(prefix))

    def lines(self, prefix):
        with self._lock:
            return [e for e in self.events if e.startswith(prefix)]

    def connected(self):
        return self._conn is not None

    def set(self, group, offset, data):
        """Changes memory; every subscription that covers changed bytes gets
        its whole range as one notification."""
        with self._lock:
            mem = self._mem(group, offset + len(data))
            mem[offset:offset + len(data)] = data
            hits = [(h, bytes(mem[o:o + n])) for h, (g, o, n) in self.subscriptions.items()
                    if g == group and o < offset + len(data) and offset < o + n]
        for handle, value in hits:
            self.send_data(NOTIFY, 0, notification([(handle, value)]))

    def notify(self, handle, data, stamps=1):
        self.send_data(NOTIFY, 0, notification([(handle, data)], stamps))

    def handle_of(self, group, offset):
        with self._lock:
            for h, (g, o, _) in self.subscriptions.items():
                if (g, o) == (group, offset):
                    return h
        return None

    def send_data(self, command, invoke, data, error=0):
        target, port = self._client_head or (b"\0" * 6, 0)
        self.send_raw(packet(command, invoke, data, target, port, error=error))

    def send_raw(self, data):
        conn = self._conn
        if conn is None:
            return False
        try:
            with self._send_lock:
                conn.sendall(data)
            return True
        except OSError:
            return False

    def drop(self):
        conn, self._conn = self._conn, None
        if conn:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def close(self):
        self._stop = True
        self.drop()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self._thread.join(5)

    # ---------------------------------------------------------- PLC side

    def _mem(self, group, size):
        mem = self.memory.setdefault(group, bytearray())
        if len(mem) < size:
            mem.extend(b"\0" * (size - len(mem)))
        return mem

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.drop()
            with self._lock:
                self.subscriptions.clear()
            self._conn = conn
            self.event("connect")
            self._read(conn)
            if self._conn is conn:
                self._conn = None
                conn.close()
            self.event("disconnect")

    @staticmethod
    def _exact(conn, n):
        buf = b""
        while len(buf) < n:
            try:
                chunk = conn.recv(n - len(buf))
            except OSError:
                return None
            if not chunk:
                return None
            buf += chunk
        return buf

    def _read(self, conn):
        while True:
            head = self._exact(conn, AMS_TCP.size)
            if head is None:
                return
            _, length = AMS_TCP.unpack(head)
            if length < AMS.size or length > 65536:
                self.event("bad ams/tcp length %d" % length)
                return
            body = self._exact(conn, length)
            if body is None:
                return
            fields = AMS.unpack(body[:AMS.size])
            target, tport, source, sport, command, flags, dlen, error, invoke = fields
            data = body[AMS.size:]
            if dlen != len(data):
                self.event("bad data length %d of %d" % (dlen, len(data)))
                return
            self._client_head = (source, sport)
            with self._lock:
                self.requests.append((command, fields, data))
            self._answer(command, invoke, data)

    def _answer(self, command, invoke, data):
        if command == READ and len(data) == 12:
            group, offset, length = struct.unpack("<III", data)
            self.event("read %d %d %d" % (group, offset, length))
            if not self.answer_reads:
                return
            with self._lock:
                value = bytes(self._mem(group, offset + length)[offset:offset + length])
            self.send_data(READ, invoke, struct.pack("<II", 0, len(value)) + value)
        elif command == WRITE and len(data) >= 12:
            group, offset, length = struct.unpack("<III", data[:12])
            value = data[12:12 + length]
            with self._lock:
                mem = self._mem(group, offset + length)
                mem[offset:offset + len(value)] = value
            self.event("write %d %d %s" % (group, offset, value.hex()))
            self.send_data(WRITE, invoke, struct.pack("<I", 0))
        elif command == READSTATE:
            self.event("readstate")
            if self.answer_readstate:
                self.send_data(READSTATE, invoke, struct.pack("<IHH", 0, 5, 0))
        elif command == ADD and len(data) == 40:
            group, offset, length, mode, delay, cycle = struct.unpack("<6I", data[:24])
            with self._lock:
                handle = self.next_handle
                self.next_handle += 1
                self.subscriptions[handle] = (group, offset, length)
                value = bytes(self._mem(group, offset + length)[offset:offset + length])
            self.event("add %d %d %d %d %d" % (handle, group, offset, length, mode))
            self.send_data(ADD, invoke, struct.pack("<II", 0, handle))
            self.send_data(NOTIFY, 0, notification([(handle, value)]))
        elif command == DELETE and len(data) == 4:
            handle, = struct.unpack("<I", data)
            with self._lock:
                self.subscriptions.pop(handle, None)
            self.event("delete %d" % handle)
            self.send_data(DELETE, invoke, struct.pack("<I", 0))
        else:
            self.event("bad command %d size %d" % (command, len(data)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    out_lock = threading.Lock()

    def say(line):
        with out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    sim = AdsPlcSim(args.host, args.port, on_event=say)
    say("ready %d" % sim.port)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        if cmd == "quit":
            break
        if cmd == "set":
            sim.set(int(words[1]), int(words[2]), bytes.fromhex(words[3]))
        elif cmd == "notify":
            sim.notify(int(words[1]), bytes.fromhex(words[2]))
        elif cmd == "raw":
            sim.send_raw(bytes.fromhex(words[1]))
        elif cmd == "readstate":
            sim.answer_readstate = words[1] == "answer"
        elif cmd == "reads":
            sim.answer_reads = words[1] == "answer"
        elif cmd == "drop":
            sim.drop()
        say("done " + cmd)
    sim.close()


if __name__ == "__main__":
    main()
