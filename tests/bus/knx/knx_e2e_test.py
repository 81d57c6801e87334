"""End-to-end: the real quorvan4 on the KNX bus.

TP-UART: the server opens a simulated chip (tests/support/tpuart_sim.py),
resets it, reads its units through it in the start-up pass, routes the bus
frames it receives and comes back after the line hangs up (reset again, and
the log says when the line is lost and up); a chip whose device appears
only after the start is opened then and read. A chip that
falls silent gets its four tries, a reset, the time-out line and a bus
state of "no bus" for the panels; with a read period the units are read
again and again, and a unit nobody answers for times out.

KNXnet/IP: Debian's knxd serves a tunnel in a private network namespace
(nothing leaves the machine; knxd joins its multicast group on a veth pair
that exists only there); the server connects to it, receives what knxtool
writes to the bus, reads its units through it, reports the tunnel's state
to a panel and logs when the tunnel is up and when it is lost; a knxd that
comes only after the server is said once as not answering and once when it
answers. Skipped when knxd or a private namespace is not available.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import knxd_peer
import msgids
import netns
import quorvan_server as qs
import qvclient as qv
import tpuart_sim

ARGS, REST = qs.parse_args()
NETNS_MARK = "QV_KNX_E2E_NETNS"


def eibd_ini(global_keys, serial_keys="", sender=(1, 1, 250), read_time=0):
    return ("[Global]\nUseEibd=1\nTpUartReadTime=%d\n" % read_time + global_keys + "[Serial]\n" + serial_keys +
            "[EIBAddr]\nAddr_Sender_0=%d\nAddr_Sender_1=%d\nAddr_Sender_2=%d\n" % sender)


UNITS = "[Lamp]\nEis_Typ=1\nAddr_Write=1:2:3\nRead=1\n\n[Dimmer]\nEis_Typ=1\nAddr_Write=1:2:4\n"
LOGGING = "[Logging]\nLogKNXIn=1\nLogKNXOut=1\nLogKNXNetIP=1\n"
# No server password: a panel is served without logging in.
NETWORK = "[Network]\nPW_Server=\nCryptoMode=0\n"
# The start-up read of Lamp (1/2/3) from 1.1.250.
READ_LAMP = bytes.fromhex("bc11fa0a03e1000040")


def bus_state(client):
    """Req_Daemon_State: the daemon table for the asker, then the KNX link
    state (42) that goes to every panel."""
    client.send(msgids.Req_Daemon_State)
    daemons = client.wait_for(msgids.Daemon_State)
    return daemons, client.wait_for(msgids.Eib_Bus_State)


def is_write_to(frame, dst):
    # Control, source (2), destination (2), length/APCI, data ..., checksum.
    return len(frame) >= 8 and frame[3:5] == bytes([dst[0] << 3 | dst[1], dst[2]]) and frame[7] & 0xC0 == 0x80


class TpUartCase(unittest.TestCase):
    READ_TIME = 0
    SIM_MUTE = False  # a line where no chip answers, from the start

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qv_knx_")
        self.sim_link = os.path.join(self.tmp, "ttyKNX")
        self.sim = tpuart_sim.TpUartSim(self.sim_link)
        self.sim.mute = self.SIM_MUTE
        self.link = self.device_path()
        self.base = qs.make_base_dir(dict({
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_daemon.ini": LOGGING,
            "config_default/quorvan_network.ini": NETWORK,
            "config_default/quorvan_eibd.ini": eibd_ini("UartMode=0\n", "CommPort=%s\n" % self.link,
                                                        read_time=self.READ_TIME),
        }, **self.extra_files()))
        self.port = qs.free_port()
        self.client = None
        self.server = qs.start_server(ARGS.binary, self.base, ["-d", "-port", str(self.port)])

    def tearDown(self):
        if self.client:
            self.client.close()
        self.server.stop()
        self.sim.close()
        qs.remove_base_dir(self.base)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def device_path(self):
        """The device the server is told to open."""
        return self.sim_link

    def extra_files(self):
        """Further files of the base directory, by their relative path."""
        return {}

    def wait(self, done, timeout=20):
        return qs.wait_until(done, timeout) is not None


class TpUart(TpUartCase):
    def test_reads_units_and_routes_bus_frames(self):
        # Reset at the opening, then the start-up read of the one readable unit.
        self.assertTrue(self.wait(lambda: self.sim.resets >= 1))
        read = bytes.fromhex("bc11fa0a03e1000040")
        self.assertTrue(self.wait(lambda: read in self.sim.frames), "\n".join(self.server.output()))

        # A write from the bus reaches the server; its repetition does not.
        self.sim.inject(tpuart_sim.group_frame((1, 1, 20), (1, 2, 4), 2, 1))
        self.assertTrue(self.server.wait_for("<-TPUART:", 10), "\n".join(self.server.output()))
        self.sim.inject(tpuart_sim.group_frame((1, 1, 20), (1, 2, 4), 2, 1, repeated=True))
        self.sim.inject(tpuart_sim.group_frame((1, 1, 21), (1, 2, 4), 2, 0))
        # One more frame: once it is in, the line was read past the repetition.
        self.sim.inject(tpuart_sim.group_frame((1, 1, 22), (1, 2, 4), 2, 1))
        self.assertTrue(self.server.wait_for("<-TPUART:", 10, times=3))
        self.assertEqual(self.server.count("<-TPUART:"), 3, "\n".join(self.server.output()))

    def test_a_line_that_hangs_up_is_reopened(self):
        log = lambda: "\n".join(self.server.output())
        self.assertTrue(self.wait(lambda: self.sim.resets >= 1))
        self.assertTrue(self.server.wait_for("EIBD_UART::serial line %s up" % self.link, 10), log())
        self.sim.reopen()
        self.assertTrue(self.server.wait_for("serial line failed, reopening", 10), log())
        self.assertTrue(self.server.wait_for("EIBD_UART::serial line %s lost" % self.link, 10), log())
        self.assertTrue(self.server.wait_for("SERIAL_EIBD::open - OK", 10, times=2))
        self.assertTrue(self.server.wait_for("EIBD_UART::serial line %s up" % self.link, 10, times=2), log())
        # The chip behind the reopened line is reset as at start-up.
        self.assertTrue(self.wait(lambda: self.sim.resets >= 2), log())
        self.sim.inject(tpuart_sim.group_frame((1, 1, 20), (1, 2, 4), 2, 1))
        self.assertTrue(self.server.wait_for("<-TPUART:", 10), "\n".join(self.server.output()))

    def test_a_silent_chip_is_retried_reset_and_reported(self):
        log = lambda: "\n".join(self.server.output())
        self.assertTrue(self.wait(lambda: READ_LAMP in self.sim.frames), log())
        self.client = qv.connect(self.port, timeout=10).served()
        # A frame from the bus: the bus is there.
        self.sim.inject(tpuart_sim.group_frame((1, 1, 20), (1, 2, 4), 2, 1))
        self.assertTrue(self.server.wait_for("<-TPUART:", 10), log())
        daemons, state = bus_state(self.client)
        self.assertEqual(len(daemons), 64)
        self.assertEqual(daemons[0], 1, "the KNX daemon is first and runs")
        self.assertEqual(state, bytes([1, 1, 0, 0]))

        # The chip falls silent: four tries with a reset after the third,
        # then the time-out line, and the panels learn that the bus is gone.
        self.sim.set_mode("silent")
        resets = self.sim.resets
        self.client.send(msgids.NetVar, qv.netvar((1, 2, 4), 1))
        self.assertTrue(self.server.wait_for("EIBD_UART::send() -> ERROR TIMEOUT", 20), log())
        self.assertEqual(sum(is_write_to(f, (1, 2, 4)) for f in self.sim.frames), 4)
        self.assertEqual(self.sim.resets, resets + 1)
        # The state follows the time-out line: ask until the panels see it.
        self.assertTrue(self.wait(lambda: bus_state(self.client)[1] == bytes([1, 0, 0, 0])), log())

        # The next send resets the chip and reopens the line first; the chip
        # answers again and takes the frame at the first try.
        self.sim.set_mode("ok")
        self.client.send(msgids.NetVar, qv.netvar((1, 2, 4), 0))
        self.assertTrue(self.server.wait_for("EIBD_UART::RESETTING TP-UART", 10), log())
        self.assertTrue(self.wait(lambda: sum(is_write_to(f, (1, 2, 4)) for f in self.sim.frames) >= 5), log())
        self.assertGreaterEqual(self.sim.resets, resets + 2)
        self.assertEqual(self.server.count("ERROR TIMEOUT"), 1)
        # A frame from the bus brings the bus state back.
        self.sim.inject(tpuart_sim.group_frame((1, 1, 20), (1, 2, 4), 2, 1))
        self.assertTrue(self.server.wait_for("<-TPUART:", 10, times=2), log())
        self.assertEqual(bus_state(self.client)[1], bytes([1, 1, 0, 0]))


class TpUartLateAdapter(TpUartCase):
    """The adapter's device appears only after the server started (a USB
    adapter that comes up late in the board's boot)."""

    def device_path(self):
        # The configured device is a link that does not exist yet; the chip's
        # terminal waits behind another name.
        self.late = os.path.join(self.tmp, "ttyKNX-late")
        return self.late

    def test_an_adapter_that_appears_after_the_start_is_opened(self):
        log = lambda: "\n".join(self.server.output())
        self.assertTrue(self.server.wait_for("SERIAL_EIBD::Error while opening serial device", 20), log())
        os.symlink(self.sim_link, self.late)
        # Opened and reset as at start-up, said in one line, and the start-up
        # read pass runs on it.
        self.assertTrue(self.wait(lambda: self.sim.resets >= 1, 30), log())
        self.assertTrue(self.server.wait_for("EIBD_UART::serial line %s up" % self.late, 10), log())
        self.assertTrue(self.wait(lambda: READ_LAMP in self.sim.frames), log())
        self.sim.inject(tpuart_sim.group_frame((1, 1, 20), (1, 2, 4), 2, 1))
        self.assertTrue(self.server.wait_for("<-TPUART:", 10), log())
        self.assertEqual(self.server.count("SERIAL_EIBD::Error while opening serial device"), 1, log())


class TpUartCyclicRead(TpUartCase):
    READ_TIME = 1

    def test_cyclic_reads_and_response_time_outs(self):
        log = lambda: "\n".join(self.server.output())
        # The start-up read, then one request a second: Lamp, then a second
        # without one while the search wraps past Dimmer (not readable).
        # Nobody answers, so the unit's response time-out runs out.
        self.assertTrue(self.wait(lambda: self.sim.frames.count(READ_LAMP) >= 3, 15), log())
        self.assertTrue(self.server.wait_for("SVR::RESPONSE TIMEOUT: Lamp", 15), log())
        # A device that answers every read keeps the unit from timing out.
        before = self.server.count("SVR::RESPONSE TIMEOUT: Lamp")
        reads = self.sim.frames.count(READ_LAMP)
        end = time.monotonic() + 8
        while time.monotonic() < end:
            self.sim.inject(tpuart_sim.group_frame((1, 1, 30), (1, 2, 3), 1, 1))
            time.sleep(0.4)  # the device's pace of answers, not a wait
        self.assertGreaterEqual(self.sim.frames.count(READ_LAMP) - reads, 2, "the reads go on")
        self.assertEqual(self.server.count("SVR::RESPONSE TIMEOUT: Lamp"), before, log())
        self.assertFalse([f for f in self.sim.frames if f[3:5] == bytes([0x0A, 0x04])],
                         "a unit without the Read flag is never read")


def needs_knxd(case):
    """A case with knxd, which runs only in a private network namespace."""
    case = unittest.skipUnless(netns.inside(NETNS_MARK), "needs a private network namespace")(case)
    return unittest.skipUnless(shutil.which("knxd") and shutil.which("knxtool"),
                               "knxd and knxtool are not installed")(case)


class KnxdCase(unittest.TestCase):
    """knxd serving a tunnel, and a server configured to use it (started
    by each case)."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qv_knxd_")
        self.sock = os.path.join(self.tmp, "knx")
        self.knxd = knxd_peer.start_knxd(self.sock)
        self.listen = None
        self.base = qs.make_base_dir({
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_daemon.ini": LOGGING,
            "config_default/quorvan_network.ini": NETWORK,
            "config_default/quorvan_eibd.ini": eibd_ini(
                "UartMode=2\nIPAddrLocal=127.0.0.1\n",
                "KnxNetIp_Use_It_1=1\nKnxNetIp_Remote_Ip_1=127.0.0.1\nKnxNetIp_Port_1=3671\n"),
        })

    def tearDown(self):
        if self.client:
            self.client.close()
        if self.server:
            self.server.stop()
        for p in (self.listen, self.knxd):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        qs.remove_base_dir(self.base)
        shutil.rmtree(self.tmp, ignore_errors=True)

    server = None
    client = None

    def restart_knxd(self):
        """knxd ends and starts again: a new process that knows no tunnel."""
        self.knxd.terminate()
        self.knxd.wait(10)
        if os.path.exists(self.sock):
            os.unlink(self.sock)
        self.knxd = knxd_peer.start_knxd(self.sock)
        self.assertIsNone(self.knxd.poll(), "the restarted knxd ended at once")

    def listen_to_bus(self):
        """What knxtool hears on the bus, line by line (a list that grows)."""
        # knxtool writes into a pipe block-buffered unless told otherwise.
        self.listen = subprocess.Popen(["stdbuf", "-oL", "knxtool", "groupsocketlisten", "local:" + self.sock],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        heard = []
        threading.Thread(target=lambda: heard.extend(self.listen.stdout), daemon=True).start()
        return heard


@needs_knxd
class KnxNetIp(KnxdCase):
    def test_tunnel_carries_telegrams_both_ways(self):
        heard = self.listen_to_bus()
        port = qs.free_port()
        self.server = qs.start_server(ARGS.binary, self.base, ["-d", "-port", str(port)])
        self.assertTrue(self.server.wait_for("ConnectResponse, channel_id:", 15), "\n".join(self.server.output()))

        # The panel learns the tunnel's state: first interface, accepted.
        self.client = qv.connect(port, timeout=10).served()
        daemons, state = bus_state(self.client)
        self.assertEqual(daemons[0], 1)
        self.assertEqual((state[0], state[3]), (0, 0))
        self.assertNotEqual(state[2], 0, "the channel knxd gave")

        # From the bus to the server.
        subprocess.run(["knxtool", "groupswrite", "local:" + self.sock, "1/2/4", "1"], check=True, timeout=10)
        self.assertTrue(self.server.wait_for("<-KnxNetIp(127.0.0.1:3671):", 10), "\n".join(self.server.output()))

        # From the server to the bus: the start-up read of the readable unit.
        qs.wait_until(lambda: any("1/2/3" in line for line in heard), 20)
        reads = [line for line in heard if "1/2/3" in line]
        self.assertTrue(reads, "".join(heard) + "\n".join(self.server.output()))
        self.assertIn("Read", reads[0])
        self.assertEqual(self.server.count("Error Send Timeout"), 0, "\n".join(self.server.output()))
        self.assertEqual(self.server.count("KnxNetIp(127.0.0.1)::link up"), 1, "\n".join(self.server.output()))

        # knxd goes away: the next telegram for the bus finds no tunnel, and
        # the log says the link is lost.
        self.knxd.terminate()
        self.knxd.wait(10)
        self.client.send(msgids.NetVar, qv.netvar((1, 2, 4), 1))
        self.assertTrue(self.server.wait_for("KnxNetIp(127.0.0.1)::link lost", 20), "\n".join(self.server.output()))


    def test_a_tunnel_that_never_answered_says_so_once_and_says_its_answer(self):
        # knxd comes after the server, which traces no connection details.
        self.knxd.terminate()
        self.knxd.wait(10)
        if os.path.exists(self.sock):
            os.unlink(self.sock)
        qs.write(os.path.join(self.base, "config_default/quorvan_daemon.ini"), "[Logging]\nLogKNXIn=1\n")
        self.server = qs.start_server(ARGS.binary, self.base, ["-d", "-port", str(qs.free_port())])
        log = lambda: "\n".join(self.server.output())
        tag = "KnxNetIp(127.0.0.1)::"
        self.assertTrue(self.server.wait_for(tag + "connect - no answer from 127.0.0.1:3671", 30), log())
        self.knxd = knxd_peer.start_knxd(self.sock)
        self.assertTrue(self.server.wait_for(tag + "connect - 127.0.0.1:3671 answers again", 40), log())
        self.assertTrue(self.server.wait_for(tag + "link up", 10), log())
        # The try that connected opened its socket without a word.
        self.assertEqual(self.server.count(tag + "connect - no answer"), 1, log())
        self.assertEqual(self.server.count(tag + "socket_open- OK"), 1, log())


def main():
    if not netns.inside(NETNS_MARK) and shutil.which("knxd") and netns.available():
        # Run the whole script again in a network namespace of its own, with
        # loopback and a veth pair that only it can see. When that cannot be
        # made, the script runs here and the knxd cases are skipped.
        code = netns.rerun_inside(NETNS_MARK, knxd_peer.NETNS_SETUP)
        if code is not None:
            sys.exit(code)
    unittest.main(argv=[sys.argv[0]] + REST)


if __name__ == "__main__":
    main()
