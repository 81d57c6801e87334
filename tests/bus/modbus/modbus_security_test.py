"""End-to-end: the real quorvan4's Modbus slave on port 502 attacked from the
network, in a private network namespace the script makes itself.

Connections that stay silent, only begin a request, or trickle their
requests with the next one always begun, never keep a real master (Debian's
mbpoll) out of the slave's one request at a time; a master that is being
served (a pymodbus client polling on one connection) keeps its place while
a crowd connects from several hosts; a master that connects for each poll
gets its polls while masters that read now and then hold every place, from
4 hosts or from 16 (one connection each, with frames that get no answer),
and a place once a crowd that reads once on each connection has not been
served for a while; a crowd that churns, and a master polling on several
connections, keep the places they were served in; a re-initialisation keeps port 502, so masters
connected during it lose nothing, and a restart takes port 502 and the
client port at once; and a flood of bad requests costs a few log lines, not
one per request. Skipped when no namespace can be made.
"""
import os
import re
import shutil
import signal
import socket
import struct
import sys
import threading
import time
import unittest

import netns
import quorvan_server as qs
from door_crowd import ended, exchange, mbpoll_read, read_reply, read_request
import qvclient as qv

ARGS, REST = qs.parse_args()
NETNS_MARK = "QV_MODBUS_SECURITY_NETNS"
# A connection served within this time keeps its place (the door table).
with open(os.path.join(ARGS.source, "foundation", "door_limits.h"), encoding="utf-8") as _f:
    SERVED_RECENTLY_S = int(re.search(r"kServedRecentlyS = (\d+);", _f.read()).group(1))
NETWORK = "[Network]\nPW_Server=\nCryptoMode=0\n"
UNITS = "[S16]\nEis_Typ=10\nAddr_Write=7:0:0\n"
SLAVE_INI = ("[Global]\nm_use_it=1\n"
             "[unit_0]\nregister_addr=2\nfunction_code=3\neib_unit=S16\n"
             "[unit_1]\nregister_addr=2\nfunction_code=6\neib_unit=S16\n")


def connect(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", 502))
    return s


@unittest.skipUnless(shutil.which("mbpoll"), "mbpoll is not installed")
@unittest.skipUnless(netns.inside(NETNS_MARK), "port 502 needs a private network namespace")
class SlaveUnderAttack(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One server for the tests of this class: a start takes a while.
        cls.base = qs.make_base_dir({
            "config_default/quorvan_network.ini": NETWORK,
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_modbus_slave.ini": SLAVE_INI,
        })
        cls.server = qs.start_server(ARGS.binary, cls.base, ["-d", "-port", str(qs.free_port())])
        qs.connect_tcp(502).close()  # the slave takes connections
        # Its line may come a moment after the port: no test counts it.
        assert cls.server.wait_for("MODBUS_SLAVE::listening on", 20), cls.server.tail(60)

    @classmethod
    def tearDownClass(cls):
        qs.end_run(cls.base, cls.server)

    def setUp(self):
        self.held = []
        self.addCleanup(lambda: [s.close() for s in self.held])

    def log(self):
        return self.server.tail(60)

    def test_silent_connections_never_keep_a_master_out(self):
        # Twenty connections from other hosts that never ask anything.
        self.held = [connect("127.0.0.%d" % (3 + i)) for i in range(20)]
        out = mbpoll_read()
        self.assertIn("[2]: \t0", out, out + self.log())
        self.assertTrue(self.server.wait_for("has had no request answered and gives way", 10), self.log())
        # Asked again, with a silent one holding the slot once more.
        self.held.append(connect("127.0.0.30"))
        out = mbpoll_read()
        self.assertIn("[2]: \t0", out, out + self.log())

    def test_a_trickling_connection_never_keeps_a_master_out(self):
        # A host that trickles its reads a byte at a time and always has the
        # first byte of its next read queued before it takes a reply; let go,
        # it connects again at once.
        stop = threading.Event()
        answered = []

        def trickle():
            tid = 0
            while not stop.is_set():
                try:
                    sock = connect("127.0.0.40")
                except OSError:
                    continue
                try:
                    sock.sendall(read_request(tid)[:1])
                    while not stop.is_set():
                        for b in read_request(tid)[1:]:
                            stop.wait(0.08)  # its pace, not a wait
                            sock.sendall(bytes([b]))
                        tid = (tid + 1) & 0xFFFF
                        sock.sendall(read_request(tid)[:1])
                        if not read_reply(sock):
                            break
                        answered.append(tid)
                except OSError:
                    pass
                finally:
                    sock.close()

        thread = threading.Thread(target=trickle, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)
        self.assertTrue(qs.wait_until(lambda: len(answered) >= 2, 20), self.log())
        # A real master polls beside it: every read is answered, and the
        # trickling host is served on as well.
        for _ in range(6):
            out = mbpoll_read(10)
            self.assertIn("[2]: \t0", out, out + self.log())
        before = len(answered)
        self.assertTrue(qs.wait_until(lambda: len(answered) >= before + 2, 20), self.log())

    def test_connections_that_only_begin_a_request_never_keep_a_master_out(self):
        # Three connections of one host that each send the first byte of a
        # request and nothing more; each one the slave closes is replaced at
        # once, so three always wait with a request begun.
        stop = threading.Event()
        opened = []

        def hold_one():
            while not stop.is_set():
                try:
                    sock = connect("127.0.0.50")
                    sock.sendall(read_request(0)[:1])
                except OSError:
                    continue
                opened.append(1)
                try:
                    while not stop.is_set() and sock.recv(300):
                        pass
                except OSError:
                    pass
                finally:
                    sock.close()

        threads = [threading.Thread(target=hold_one, daemon=True) for _ in range(3)]
        for t in threads:
            t.start()
        self.addCleanup(lambda: [t.join() for t in threads])
        self.addCleanup(stop.set)
        self.assertTrue(qs.wait_until(lambda: len(opened) >= 3, 20), self.log())
        # A real master with its usual one-second time-out: every read is answered.
        for _ in range(8):
            out = mbpoll_read(1)
            self.assertIn("[2]: \t0", out, out + self.log())
        # The begun requests that never ended are said, not silently closed.
        self.assertTrue(self.server.wait_for("MODBUS_SLAVE::REQUEST INCOMPLETE FROM 127.0.0.50", 10), self.log())

    def test_a_served_master_keeps_its_place_while_a_crowd_connects(self):
        from pymodbus.client import ModbusTcpClient
        # Eight hosts connect 100 times a second in all, each connection with
        # the first byte of a request, and leave half a second later.
        stop = threading.Event()
        crowd = []

        def connect_again_and_again(source):
            held = []
            while not stop.wait(0.08):
                try:
                    sock = connect(source)
                    sock.sendall(read_request(0)[:1])
                    held.append((time.monotonic(), sock))
                    crowd.append(1)
                except OSError:
                    pass
                while held and held[0][0] < time.monotonic() - 0.5:
                    held.pop(0)[1].close()
            for _, sock in held:
                sock.close()
        threads = [threading.Thread(target=connect_again_and_again, args=("127.0.1.%d" % (1 + i),), daemon=True)
                   for i in range(8)]
        for t in threads:
            t.start()
        self.addCleanup(lambda: [t.join() for t in threads])
        self.addCleanup(stop.set)
        self.assertTrue(qs.wait_until(lambda: len(crowd) >= 50, 20), self.log())
        # A master on another host polls four times a second on its one
        # connection: every read is answered, on that connection.
        master = ModbusTcpClient("127.0.0.1", 502, source_address=("127.0.0.2", 0), timeout=1, retries=0)
        self.addCleanup(master.close)
        self.assertTrue(master.connect())
        local = master.socket.getsockname()
        answered = 0
        for _ in range(20):
            try:
                r = master.read_holding_registers(2, 1, slave=1)
                answered += 0 if r.isError() else 1
            except Exception:  # pylint: disable=broad-except
                pass  # the connection was closed under it
            time.sleep(0.25)  # its pace, not a wait
        self.assertEqual(answered, 20, self.log())
        self.assertEqual(master.socket.getsockname() if master.socket else None, local)
        self.assertTrue(self.server.wait_for("has had no request answered and gives way", 10), self.log())

    def polls_answered(self, polls):
        """A master that connects for each poll, as mbpoll and many SCADA
        masters do, polling once a second: once it is first answered (the
        connections that hold the slots have then not been served for a few
        seconds), how many of the next polls are answered."""
        first = qs.wait_until(lambda: "[2]: \t0" in mbpoll_read(1), 30)
        self.assertTrue(first, self.log())
        answered = 0
        for _ in range(polls):
            time.sleep(1)  # its pace, not a wait
            answered += "[2]: \t0" in mbpoll_read(1)
        return answered

    def test_a_master_that_connects_per_poll_gets_its_polls_while_slow_readers_hold_the_caps(self):
        # 16 connections from four hosts, each read once (and then once in
        # 50 s, later than this test ends): every place is taken by a master
        # that has been served.
        for i in range(16):
            sock = connect("127.0.2.%d" % (1 + i % 4))
            self.held.append(sock)
            self.assertEqual(len(exchange(sock, read_request(i))), 11, self.log())
        # Before, each new master was closed ("ALL SERVED"): 0 polls.
        self.assertEqual(self.polls_answered(10), 10, self.log())
        self.assertTrue(self.server.wait_for("was idle and gives way", 10), self.log())

    def test_a_master_that_connects_per_poll_gets_its_polls_while_16_hosts_hold_a_place_each(self):
        # 16 hosts, one connection each, read once and then send a frame
        # without a function code now and then, which gets no answer.
        stop = threading.Event()
        for i in range(16):
            sock = connect("127.0.4.%d" % (1 + i))
            self.held.append(sock)
            self.assertEqual(len(exchange(sock, read_request(i))), 11, self.log())

        def frames():
            while not stop.wait(1.0):  # its pace, not a wait
                for sock in self.held:
                    try:
                        sock.sendall(struct.pack(">HHH", 0, 0, 0))
                    except OSError:
                        pass
        thread = threading.Thread(target=frames, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)
        # Before, a host holding as few as the others got no place (0 polls),
        # and a frame without an answer counted as a request served.
        self.assertEqual(self.polls_answered(10), 10, self.log())

    def test_a_crowd_that_reads_once_each_keeps_a_place_only_while_served_recently(self):
        # Four hosts open 30 connections a second in all, each with one read,
        # and keep every connection the slave leaves open. None of them gives
        # way before its read is the served-recently time old; then a host at
        # its share gives up its own connection idle longest, and a master
        # that connects for its polls gets such a place too. Before the
        # listener, the crowd's first 16 held every place for a minute.
        stop = threading.Event()
        read, cut = [], []

        def crowd(source):
            held = []
            while not stop.wait(0.13):  # its pace, not a wait
                try:
                    sock = connect(source)
                    if len(exchange(sock, read_request(0))) == 11:
                        read.append(1)
                        held.append((time.monotonic(), sock))
                    else:
                        sock.close()
                except OSError:
                    pass
                for since, sock in list(held):
                    if ended(sock):  # looked at after the close: never younger than it was
                        held.remove((since, sock))
                        sock.close()
                        if time.monotonic() - since < SERVED_RECENTLY_S:
                            cut.append(1)
            for _, sock in held:
                sock.close()
        threads = [threading.Thread(target=crowd, args=("127.0.3.%d" % (1 + i),), daemon=True) for i in range(4)]
        for t in threads:
            t.start()
        self.addCleanup(lambda: [t.join() for t in threads])
        self.addCleanup(stop.set)
        self.assertTrue(qs.wait_until(lambda: len(read) >= 16, 20), self.log())
        self.assertTrue(qs.wait_until(lambda: "[2]: \t0" in mbpoll_read(1), 60), self.log())
        stop.set()
        for t in threads:
            t.join()
        self.assertEqual(len(cut), 0, self.log())

    def test_a_crowd_that_churns_keeps_the_places_it_was_served_in(self):
        # Eight hosts, two threads each, connect, read once, hold the
        # connection a second and connect again: every place is held by a
        # connection answered a moment ago, and none of them gives way while
        # a master connects for its polls, which find the door full. Before,
        # the host holding the most gave up a connection served just now.
        stop = threading.Event()
        read, cut = [], []

        def churn(source):
            while not stop.is_set():
                try:
                    sock = connect(source)
                except OSError:
                    continue
                try:
                    if len(exchange(sock, read_request(0))) == 11:
                        read.append(1)
                        stop.wait(1.0)  # its pace, not a wait
                        if ended(sock):
                            cut.append(1)
                except OSError:
                    pass
                finally:
                    sock.close()
        threads = [threading.Thread(target=churn, args=("127.0.5.%d" % (1 + i % 8),), daemon=True) for i in range(16)]
        for t in threads:
            t.start()
        self.addCleanup(lambda: [t.join() for t in threads])
        self.addCleanup(stop.set)
        self.assertTrue(qs.wait_until(lambda: len(read) >= 32, 20), self.log())
        for _ in range(10):
            mbpoll_read(1)
        stop.set()
        for t in threads:
            t.join()
        self.assertEqual(len(cut), 0, self.log())

    def test_a_master_polling_on_several_connections_keeps_them_all(self):
        # A master polls once a second on each of its two (then four)
        # connections, beside a crowd of one connection on each of the other
        # hosts that reads every 4 s, and newcomers of hosts holding nothing
        # that connect, read once and leave. Before, a newcomer made the
        # master's host, holding the most, give up a connection: it lost one
        # within seconds and its reconnects were refused.
        for own in (2, 4):
            with self.subTest(connections=own):
                stop = threading.Event()
                master = [connect("127.0.7.1") for _ in range(own)]
                crowd = [connect("127.0.8.%d" % (1 + i)) for i in range(16 - own)]
                self.held.extend(master + crowd)
                for i, sock in enumerate(master + crowd):
                    self.assertEqual(len(exchange(sock, read_request(i))), 11, self.log())

                def crowd_reads():
                    k = 0
                    while not stop.wait(4.0 / len(crowd)):  # each every 4 s: its pace, not a wait
                        try:
                            exchange(crowd[k % len(crowd)], read_request(k))
                        except OSError:
                            pass
                        k += 1

                tried = []

                def newcomers():
                    k = 0
                    while not stop.wait(0.5):  # their pace, not a wait
                        try:
                            sock = connect("127.0.10.%d" % (1 + k % 3))
                        except OSError:
                            sock = None
                        try:
                            if sock:
                                exchange(sock, read_request(k))
                        except OSError:
                            pass
                        finally:
                            if sock:
                                sock.close()
                        tried.append(1)
                        k += 1
                threads = [threading.Thread(target=f, daemon=True) for f in (crowd_reads, newcomers)]
                for t in threads:
                    t.start()
                answered = 0
                for poll in range(8):
                    for i, sock in enumerate(master):
                        try:
                            answered += len(exchange(sock, read_request(i))) == 11
                        except OSError:
                            pass  # closed under it
                    stop.wait(1.0)  # the master's pace, not a wait
                stop.set()
                for t in threads:
                    t.join()
                self.assertGreater(len(tried), 0)
                self.assertEqual(answered, 8 * own, self.log())
                for sock in master + crowd:
                    sock.close()
                self.assertTrue(qs.wait_until(lambda: "[2]: \t0" in mbpoll_read(1), 30), self.log())

    def test_a_reinitialisation_keeps_port_502(self):
        # Masters connected and served when the slave's file changes: the
        # slave closes and starts again, and keeps its port meanwhile.
        for i in range(4):
            sock = connect("127.0.6.%d" % (1 + i))
            self.held.append(sock)
            self.assertEqual(len(exchange(sock, read_request(i))), 11, self.log())
        path = os.path.join(self.base, "config_default", "quorvan_modbus_slave.ini")
        reloads = self.server.count("quorvan_modbus_slave.ini changed, reloading...")
        qs.touch_later(path)
        self.assertTrue(self.server.wait_for("quorvan_modbus_slave.ini changed, reloading...", 30, times=reloads + 1),
                        self.log())
        # Before, the new socket could not bind the port for a minute after
        # the closed connections ("ERROR BIND TO PORT: 502"), and every
        # master was refused meanwhile.
        out = mbpoll_read(5)
        self.assertIn("[2]: \t0", out, out + self.log())
        for sock in self.held:
            sock.settimeout(10)
            self.assertEqual(sock.recv(16), b"")  # the old connections were closed
        self.assertEqual(self.server.count("ERROR BIND TO PORT"), 0, self.log())

    def test_a_flood_of_bad_requests_costs_a_few_lines(self):
        sock = connect("127.0.0.3")
        self.held.append(sock)
        before = len(self.server.output())
        bad = [
            bytes([0, 1, 0, 0, 0, 6, 1, 3, 0, 99, 0, 1]),  # no such register
            bytes([0, 2, 0, 0, 0, 6, 1, 6, 0, 98, 0, 1]),  # no such writable register
            bytes([0, 3, 0, 0, 0, 4, 1, 3, 0, 2]),         # too short for a read
            bytes([0, 4, 0, 0, 0, 6, 1, 3, 0, 2, 0, 200]),  # too many registers
        ]
        for _ in range(250):
            for request in bad:
                reply = exchange(sock, request)
                self.assertEqual(reply[:2], request[:2])
                self.assertTrue(reply[7] & 0x80, reply.hex())
        # The reader's own enter line may follow the connect late; it is no drop.
        lines = [line for line in self.server.output()[before:]
                 if "MODBUS_SL" in line and "THREAD_SOCKET_READ - ENTER" not in line]
        # One line per kind: unknown read, unknown write, bad request, illegal value.
        self.assertEqual(len(lines), 4, "\n".join(lines))
        # The slave still serves.
        out = mbpoll_read()
        self.assertIn("[2]: \t0", out, out + self.log())


@unittest.skipUnless(shutil.which("mbpoll"), "mbpoll is not installed")
@unittest.skipUnless(netns.inside(NETNS_MARK), "port 502 needs a private network namespace")
class Restart(unittest.TestCase):
    def test_a_restart_with_masters_and_panels_connected_takes_its_ports_at_once(self):
        # Masters on port 502 and panels on the client port, connected and
        # served, when the server stops (or is killed, as a crash) and
        # starts again at once: both ports are taken without a failed bind.
        # Before, port 502 (and at 5.308 the client port) stayed unbound for
        # a minute after the closed connections ("Address already in use").
        base = qs.make_base_dir({
            "config_default/quorvan_network.ini": NETWORK,
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_modbus_slave.ini": SLAVE_INI,
        })
        self.addCleanup(qs.remove_base_dir, base)
        port = qs.free_port()
        server = qs.start_server(ARGS.binary, base, ["-d", "-port", str(port)], port=port)
        self.addCleanup(lambda: server.stop())
        for how in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=how):
                self.assertTrue(server.wait_for("MODBUS_SLAVE::listening on", 20), server.tail(60))
                masters = [connect("127.0.6.%d" % (1 + i)) for i in range(4)]
                panels = [qv.connect(port, source="127.0.7.%d" % (1 + i)).served() for i in range(4)]
                for i, sock in enumerate(masters):
                    self.assertEqual(len(exchange(sock, read_request(i))), 11, server.tail(60))
                server.signal(how)
                self.assertIsNotNone(server.wait_exit(30), server.tail(60))
                for sock in masters:
                    sock.close()
                for panel in panels:
                    panel.close()
                server = qs.start_server(ARGS.binary, base, ["-d", "-port", str(port)], port=port)
                self.assertTrue(server.wait_for("MODBUS_SLAVE::listening on", 20), server.tail(60))
                out = mbpoll_read(5)
                self.assertIn("[2]: \t0", out, out + server.tail(60))
                self.assertEqual(server.count("ERROR BIND TO PORT"), 0, server.tail(60))


def main():
    netns.run_in_namespace(NETNS_MARK, lambda: unittest.main(argv=[sys.argv[0]] + REST))


if __name__ == "__main__":
    main()
