"""End-to-end: the real quorvan4 as Modbus master and slave.

Master: Debian's pymodbus serves a register map (modbus_peer.py) over TCP,
and over RTU on a socat pseudo-terminal pair. Function codes 1 to 4 become
telegrams that a panel receives, in every swap mode; a panel's writes reach
the slave with function codes 5, 6 and 16; a slave that goes away and comes
back is connected again, and the log says when it is lost and up. With a
slave that answers 100 ms late, a panel's 50 setpoints reach it whole
across a SIGTERM (status 0) and across a re-initialisation; with the slave
away, its writes are said lost with their unit, once and then counted.

Slave: on its fixed port 502, in a private network namespace the script
makes itself (unshare -n, loopback up). Debian's mbpoll and a pymodbus
client read and write 16-bit, 32-bit and float registers; writes with
function code 16 change units; an unknown register gives exception 2; a
request split in two is still served. Skipped when no namespace can be made.
"""
import os
import re
import signal
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv

ARGS, REST = qs.parse_args()
RELEASE = qs.release_level(ARGS.build)
STARTED = "SCRIPT::open"
NETNS_MARK = "QV_MODBUS_E2E_NETNS"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "modbus_peer.py")
PYTHON = "/usr/bin/python3"
NETWORK = "[Network]\nPW_Server=\nCryptoMode=0\n"
EIS_LEN = {1: 1, 5: 3, 9: 5, 10: 3, 11: 5}


def in_private_netns():
    return os.environ.get(NETNS_MARK) == "1"


def units_ini(units):
    """units: (name, eis, "a:b:c"[, signed])."""
    out = ""
    for u in units:
        out += "[%s]\nEis_Typ=%d\nAddr_Write=%s\n" % (u[0], u[1], u[2])
        if len(u) > 3:
            out += "Signed=1\n"
    return out


def telegram(dst, eis, data, cmd=2):
    """A panel's telegram record: source 1.1.250, origin panel."""
    return bytes([1, 1, 250, eis, dst[0], dst[1], dst[2], 10, cmd, EIS_LEN[eis]]) + data + b"\0" * (14 - len(data))


class Peer:
    """modbus_peer.py in a process of its own, its output collected."""

    def __init__(self, kind, where, delay_ms=0):
        self.proc = subprocess.Popen([PYTHON, PEER, kind, str(where), str(delay_ms)], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.strip())

    def has(self, text):
        with self._lock:
            return any(text == line for line in self.lines)

    def wait(self, text, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.has(text):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class ServerCase(unittest.TestCase):
    """One server for the class, with a panel connected."""
    FILES = {}

    @classmethod
    def start_server(cls, files):
        cls.base = qs.make_base_dir(dict({"config_default/quorvan_network.ini": NETWORK}, **files))
        cls.port = qs.free_port()
        cls.server = qs.QuorvanServer(ARGS.binary, cls.base, ["-d", "-port", str(cls.port)]).start()
        if not cls.server.wait_for(STARTED, 30):
            raise AssertionError("\n".join(cls.server.output()))
        cls.client = qv.connect(cls.port, timeout=10).served()

    @classmethod
    def stop_server(cls):
        qs.end_run(cls.base, cls.server, [cls.client])

    def log(self):
        return "\n".join(self.server.output()[-80:])

    def value_at(self, dst, timeout=15):
        """The data bytes of the next telegram to dst that the panel gets."""
        got = []

        def match(typ, payload):
            if typ == msgids.NetVar and len(payload) >= 24 and tuple(payload[4:7]) == dst:
                got.append(payload)
                return True
            return False

        self.assertTrue(self.client.wait_match(match, timeout), "no telegram to %s\n%s" % (dst, self.log()))
        return got[0][10:24]


MASTER_UNITS = units_ini([
    ("HR_swap0", 11, "6:0:0"), ("HR_swap1", 11, "6:0:1"), ("HR_swap2", 11, "6:0:2"), ("IR_float", 9, "6:0:3"),
    ("Coil0", 1, "6:1:0"), ("Coil1", 1, "6:1:1"), ("Coil2", 1, "6:1:2"), ("Input0", 1, "6:1:8"),
    ("W6", 10, "6:2:0"), ("W16", 9, "6:2:1"), ("W5", 1, "6:2:2"),
])


def master_unit(n, fc, reg, count, vars_, unit, tcp_port=None, swap=1, interval=300):
    text = ("[unit_%d]\nmodbus_addr=1\nfunction_code=%d\nregister_addr=%d\nregister_anzahl=%d\n"
            "anzahl_knx_variablen=%d\ninterval=%d\nswap_mode=%d\neib_unit=%s\n" % (n, fc, reg, count, vars_, interval,
                                                                                  swap, unit))
    if tcp_port:
        text += "tcp_addr=127.0.0.1\ntcp_port=%d\n" % tcp_port
    return text


def master_ini(units, comm_port=""):
    return ("[Global]\nm_use_it=1\nm_timeout_=200\nm_comm_port=%s\nm_baudrate=9\nm_databit=1\nm_sleeptime=10\n"
            % comm_port + "".join(units))


class MasterTcp(ServerCase):
    @classmethod
    def setUpClass(cls):
        cls.peer_port = qs.free_port()
        cls.peer = Peer("tcp", cls.peer_port)
        if not cls.peer.wait("READY"):
            raise AssertionError("pymodbus did not start: %s" % cls.peer.lines)
        p = cls.peer_port
        cls.start_server({
            "config_default/quorvan_eib_units.ini": MASTER_UNITS,
            "config_default/quorvan_daemon.ini": "[Logging]\nLogModbus=0\n",
            "config_default/quorvan_modbus.ini": master_ini([
                master_unit(0, 3, 0, 2, 1, "HR_swap0", p, swap=0),
                master_unit(1, 3, 0, 2, 1, "HR_swap1", p, swap=1),
                master_unit(2, 3, 0, 2, 1, "HR_swap2", p, swap=2),
                master_unit(3, 4, 10, 2, 1, "IR_float", p),
                master_unit(4, 1, 0, 1, 3, "Coil0", p),
                master_unit(5, 2, 0, 1, 1, "Input0", p),
                master_unit(6, 6, 20, 1, 1, "W6", p),
                master_unit(7, 16, 30, 2, 1, "W16", p),
                master_unit(8, 5, 5, 1, 1, "W5", p),
            ]),
        })

    @classmethod
    def tearDownClass(cls):
        cls.stop_server()
        cls.peer.stop()

    def test_1_reads_become_telegrams_in_every_swap_mode(self):
        as_sent = bytes([0x11, 0x22, 0x33, 0x44])
        if RELEASE == 5308:
            # No swap modes: one big-endian number, encoded by the unit.
            expected = [as_sent] * 3
        else:
            expected = [bytes([0x44, 0x33, 0x22, 0x11]), as_sent, bytes([0x33, 0x44, 0x11, 0x22])]
        for sub, want in enumerate(expected):
            self.assertEqual(self.value_at((6, 0, sub))[:4], want, "swap unit %d" % sub)
        self.assertEqual(self.value_at((6, 0, 3))[:4], struct.pack(">f", 21.5))
        # Coils 1, 0, 1 and the discrete input 1.
        self.assertEqual([self.value_at((6, 1, i))[0] for i in range(3)], [1, 0, 1])
        self.assertEqual(self.value_at((6, 1, 8))[0], 1)

    def test_2_writes_reach_the_slave(self):
        self.client.send(msgids.NetVar, telegram((6, 2, 0), 10, bytes([0x04, 0xD2])))
        self.assertTrue(self.peer.wait("SET hr 20 1234"), self.log() + "\n".join(self.peer.lines))
        self.client.send(msgids.NetVar, telegram((6, 2, 1), 9, struct.pack(">f", 12.5)))
        self.assertTrue(self.peer.wait("SET hr 30 16712 0"), self.log())
        self.client.send(msgids.NetVar, telegram((6, 2, 2), 1, bytes([1])))
        self.assertTrue(self.peer.wait("SET co 5 1"), self.log())

    def test_3_a_lost_slave_reconnects(self):
        connects = self.server.count("MODBUS_MASTER::try connect to: 127.0.0.1 ... OK")
        self.assertTrue(self.server.wait_for("MODBUS_MASTER::slave 127.0.0.1 up", 20), self.log())
        self.peer.stop()
        self.assertTrue(self.server.wait_for("try connect to: 127.0.0.1 ... not connected", 20), self.log())
        self.assertTrue(self.server.wait_for("MODBUS_MASTER::slave 127.0.0.1 lost", 20), self.log())
        peer = Peer("tcp", self.peer_port)
        try:
            self.assertTrue(peer.wait("READY"))
            self.assertTrue(self.server.wait_for("MODBUS_MASTER::try connect to: 127.0.0.1 ... OK", 20,
                                                 times=connects + 1), self.log())
            self.client.send(msgids.NetVar, telegram((6, 2, 0), 10, bytes([0x00, 0x07])))
            self.assertTrue(peer.wait("SET hr 20 7"), self.log())
            # Said once each time the slave comes and goes.
            self.assertTrue(self.server.wait_for("MODBUS_MASTER::slave 127.0.0.1 up", 20, times=2), self.log())
            self.assertEqual(self.server.count("MODBUS_MASTER::slave 127.0.0.1 lost"), 1, self.log())
        finally:
            type(self).peer = peer


class MasterRtu(ServerCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qv_modbus_")
        cls.ours = ours = os.path.join(cls.tmp, "ttyMaster")
        theirs = os.path.join(cls.tmp, "ttySlave")
        cls.socat = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + ours, "pty,raw,echo=0,link=" + theirs],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while not (os.path.exists(ours) and os.path.exists(theirs)) and time.monotonic() < end:
            time.sleep(0.02)
        cls.peer = Peer("rtu", theirs)
        if not cls.peer.wait("READY"):
            raise AssertionError("pymodbus did not start: %s" % cls.peer.lines)
        cls.start_server({
            "config_default/quorvan_eib_units.ini": MASTER_UNITS,
            "config_default/quorvan_modbus.ini": master_ini([
                master_unit(0, 3, 0, 2, 1, "HR_swap1"),
                master_unit(1, 1, 0, 1, 3, "Coil0"),
                master_unit(2, 6, 20, 1, 1, "W6"),
                master_unit(3, 16, 30, 2, 1, "W16"),
            ], comm_port=ours),
        })

    @classmethod
    def tearDownClass(cls):
        cls.stop_server()
        cls.peer.stop()
        cls.socat.terminate()
        cls.socat.wait(5)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_reads_and_writes_over_the_serial_line(self):
        self.assertEqual(self.value_at((6, 0, 1))[:4], bytes([0x11, 0x22, 0x33, 0x44]))
        self.assertEqual([self.value_at((6, 1, i))[0] for i in range(3)], [1, 0, 1])
        self.client.send(msgids.NetVar, telegram((6, 2, 0), 10, bytes([0x04, 0xD2])))
        self.assertTrue(self.peer.wait("SET hr 20 1234"), self.log())
        self.client.send(msgids.NetVar, telegram((6, 2, 1), 9, struct.pack(">f", -2.0)))
        self.assertTrue(self.peer.wait("SET hr 30 49152 0"), self.log())
        self.assertEqual(self.server.count("WRONG CRC"), 0, self.log())
        self.assertTrue(self.server.wait_for("MODBUS_MASTER::slave 1 on %s up" % self.ours, 10), self.log())


class MasterQueue(unittest.TestCase):
    """A slave that takes 100 ms over each request, and a panel that writes
    50 setpoints at once: a server of its own for each test."""
    WRITES = 50
    SETPOINTS = units_ini([("SP%d" % i, 10, "8:0:%d" % i) for i in range(WRITES)])

    def setUp(self):
        self.peer = None
        self.peer_port = qs.free_port()
        self.base = qs.make_base_dir({
            "config_default/quorvan_network.ini": NETWORK,
            "config_default/quorvan_eib_units.ini": self.SETPOINTS,
            "config_default/quorvan_modbus.ini": master_ini([
                master_unit(0, 6, 0, 1, self.WRITES, "SP0", self.peer_port)]),
        })
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-d", "-port", str(self.port)]).start()
        if not self.server.wait_for(STARTED, 30):
            raise AssertionError(self.server.log())
        self.client = qv.connect(self.port, timeout=10).served()

    def tearDown(self):
        qs.end_run(self.base, self.server, [self.client])
        if self.peer:
            self.peer.stop()

    def slave(self, delay_ms):
        self.peer = Peer("tcp", self.peer_port, delay_ms)
        self.assertTrue(self.peer.wait("READY"), self.peer.lines)

    def burst(self, count=WRITES):
        """The panel writes setpoint i + 1 to 8/0/i."""
        for i in range(count):
            self.client.send(msgids.NetVar, telegram((8, 0, i), 10, struct.pack(">H", i + 1)))

    def taken(self):
        """The registers the slave was given, in order, each once."""
        with self.peer._lock:  # pylint: disable=protected-access
            sets = [line.split() for line in self.peer.lines if line.startswith("SET hr ")]
        out = []
        for _, _, register, value in sets:
            self.assertEqual(int(value), int(register) + 1)
            out.append(int(register))
        return out

    def wait_taken(self, count, timeout):
        qs.wait_until(lambda: len(self.taken()) >= count, timeout)
        return self.taken()

    def test_a_stop_sends_what_waits_for_the_slave(self):
        self.slave(100)
        self.burst()
        # SIGTERM once the slave has the first, with the others still waiting.
        self.assertTrue(self.wait_taken(1, 30), self.server.log())
        self.server.signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(60), 0, self.server.log())
        self.assertEqual(self.taken(), list(range(self.WRITES)), self.server.log())
        self.assertEqual(self.server.count("telegrams queued for the Modbus slaves sent"), 1, self.server.log())

    def test_a_reinitialisation_keeps_what_waits_for_the_slave(self):
        self.slave(200)
        self.burst()
        # The re-initialisation comes 5 s later, while about 25 still wait.
        self.client.send(msgids.Req_Reinit)
        self.assertTrue(self.server.wait_for("MODBUS_MASTER::open", 30, times=2), self.server.log())
        self.assertEqual(self.wait_taken(self.WRITES, 60), list(range(self.WRITES)), self.server.log())
        self.assertTrue(self.server.wait_for("telegrams that waited for the slave 127.0.0.1 sent", 10), self.server.log())

    def test_writes_for_a_slave_that_is_away_wait_for_it(self):
        # Nobody listens on the slave's port: the writes wait for it, none
        # is said lost, and the stop counts those still waiting, which
        # fails it.
        self.burst(15)
        self.assertTrue(self.server.wait_for("MODBUS_MASTER::try connect to: 127.0.0.1 ... not connected", 20),
                        self.server.log())
        self.server.signal(signal.SIGTERM)
        code = self.server.wait_exit(60)
        text = self.server.log()
        self.assertEqual(self.server.count("did not reach"), 0, text)
        unsent = re.search(r"MODBUS_MASTER::close - (\d+) telegrams queued for the Modbus slaves could not be sent", text)
        self.assertIsNotNone(unsent, text)
        self.assertEqual(int(unsent.group(1)), 15, text)
        self.assertEqual(code, 1, text)
        self.assertEqual(self.server.count("mod_write_data_tcp"), 0, text)


SLAVE_UNITS = units_ini([("S16", 10, "7:0:0"), ("S32", 11, "7:0:1", 1), ("SF", 9, "7:0:2")])
SLAVE_INI = ("[Global]\nm_use_it=1\n"
             "[unit_0]\nregister_addr=2\nfunction_code=4\neib_unit=S16\n"
             "[unit_1]\nregister_addr=10\nfunction_code=3\neib_unit=S32\n"
             "[unit_2]\nregister_addr=20\nfunction_code=3\neib_unit=SF\n"
             "[unit_3]\nregister_addr=2\nfunction_code=6\neib_unit=S16\n"
             "[unit_4]\nregister_addr=10\nfunction_code=16\neib_unit=S32\n"
             "[unit_5]\nregister_addr=20\nfunction_code=16\neib_unit=SF\n")


def mbpoll(*args):
    out = subprocess.run(["mbpoll", "-m", "tcp", "-a", "1", "-0", "-1", "-o", "2"] + list(args), capture_output=True,
                         text=True, timeout=20)
    return out.stdout + out.stderr


@unittest.skipUnless(shutil.which("mbpoll"), "mbpoll is not installed")
@unittest.skipUnless(in_private_netns(), "port 502 needs a private network namespace")
class Slave(ServerCase):
    @classmethod
    def setUpClass(cls):
        cls.start_server({
            "config_default/quorvan_eib_units.ini": SLAVE_UNITS,
            "config_default/quorvan_modbus_slave.ini": SLAVE_INI,
        })
        if not cls.server.wait_for("MODBUS_SLAVE::THREAD_SOCKET_READ - ENTER", 10):
            raise AssertionError("\n".join(cls.server.output()))
        # The thread's start line comes before it listens: wait until a
        # connection is taken.
        qs.connect_tcp(502).close()
        # The units get their values from a panel; the slave takes them.
        cls.client.send(msgids.NetVar, telegram((7, 0, 0), 10, bytes([0x04, 0xD2])))
        cls.client.send(msgids.NetVar, telegram((7, 0, 1), 11, struct.pack(">i", -70000)))
        cls.client.send(msgids.NetVar, telegram((7, 0, 2), 9, struct.pack(">f", 21.5)))

    @classmethod
    def tearDownClass(cls):
        cls.stop_server()

    def read_until(self, args, want, timeout=10):
        end = time.monotonic() + timeout
        out = ""
        while time.monotonic() < end:
            out = mbpoll(*args)
            if want in out:
                return out
            time.sleep(0.1)
        self.fail(out + self.log())

    def test_reads_of_16_32_bit_and_float_registers(self):
        self.read_until(["-r", "2", "-t", "3", "127.0.0.1"], "[2]: \t1234")
        self.read_until(["-r", "10", "-t", "4:int", "-B", "127.0.0.1"], "[10]: \t-70000")
        self.read_until(["-r", "20", "-t", "4:float", "-B", "127.0.0.1"], "[20]: \t21.5")
        # A pymodbus client as master.
        from pymodbus.client import ModbusTcpClient
        c = ModbusTcpClient("127.0.0.1", 502)
        try:
            self.assertTrue(c.connect())
            r = c.read_holding_registers(20, 2, slave=1)
            self.assertEqual(struct.pack(">HH", *r.registers), struct.pack(">f", 21.5))
        finally:
            c.close()

    def test_writes_change_units(self):
        out = mbpoll("-r", "2", "-t", "4", "127.0.0.1", "4321")
        self.assertIn("Written 1 references", out)
        self.assertEqual(self.value_at((7, 0, 0))[:2], bytes([0x10, 0xE1]))
        # 32-bit and float values go with function code 16.
        out = mbpoll("-r", "10", "-t", "4:int", "-B", "127.0.0.1", "123456")
        self.assertIn("Written 1 references", out)
        self.assertEqual(self.value_at((7, 0, 1))[:4], struct.pack(">i", 123456))
        out = mbpoll("-r", "20", "-t", "4:float", "-B", "127.0.0.1", "12.5")
        self.assertIn("Written 1 references", out)
        self.assertEqual(self.value_at((7, 0, 2))[:4], struct.pack(">f", 12.5))

    def test_unknown_register_gives_exception_2(self):
        out = mbpoll("-r", "99", "-t", "3", "127.0.0.1")
        self.assertIn("Illegal data address", out)
        self.assertTrue(self.server.wait_for("ERROR REGISTER ADDR OR FC NOT IN MODB. TABLE", 5), self.log())

    def test_a_request_split_in_two_is_served(self):
        with socket.create_connection(("127.0.0.1", 502), timeout=5) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(bytes([0, 7, 0, 0, 0, 6, 1]))
            time.sleep(0.2)
            s.sendall(bytes([4, 0, 2, 0, 1]))
            reply = s.recv(64)
        self.assertEqual(reply[:9], bytes([0, 7, 0, 0, 0, 5, 1, 4, 2]))


def main():
    if not in_private_netns() and shutil.which("unshare") and os.geteuid() == 0:
        # Run the whole script again in a network namespace of its own with
        # loopback up: the slave's port 502 and the peers stay in there.
        env = dict(os.environ, **{NETNS_MARK: "1"})
        code = subprocess.call(["unshare", "-n", "sh", "-c", "ip link set lo up >/dev/null 2>&1 || exit 97; "
                                "exec \"$@\"", "sh", sys.executable] + sys.argv, env=env)
        if code != 97:
            sys.exit(code)
    unittest.main(argv=[sys.argv[0]] + REST)


if __name__ == "__main__":
    main()
