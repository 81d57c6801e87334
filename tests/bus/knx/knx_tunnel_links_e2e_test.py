"""End-to-end: the real quorvan4 on a KNXnet/IP tunnel loses nothing it was
given for the bus.

With Debian's knxd in a private network namespace (knx_e2e_test.py): writes
made while knxd is away are sent once it is back, and a knxd restarted
under the running tunnel (it answers the heartbeat with E_CONNECTION_ID)
is a lost connection, said with how long the bus may have gone unheard,
that is made again: the unit with the Read flag is read again, and a bus
write reaches the panels. A re-initialisation keeps the tunnel: every bus write made during
it reaches the panel, and the connection is never made anew. Skipped when
knxd or a private namespace is not available.
"""
import os
import signal
import threading
import time

import knx_e2e_test as knx
import msgids
import qvclient as qv


@knx.needs_knxd
class KnxdLinks(knx.KnxdCase):
    def start_connected(self):
        self.port = knx.qs.free_port()
        self.server = knx.qs.start_server(knx.ARGS.binary, self.base, ["-d", "-port", str(self.port)])
        self.assertTrue(self.server.wait_for("KnxNetIp(127.0.0.1)::link up", 20), self.server.log())
        # The tunnel in service: its first heartbeat answered (the next
        # comes a minute later).
        self.assertTrue(self.server.wait_for("ConnectionStateResponse, channel_id:", 20), self.server.log())
        self.client = qv.connect(self.port, timeout=10).served()

    def bus_heard_its_own_write(self, heard):
        """Writes 1/2/99 on the bus until the listener hears it."""
        def probe():
            knx.subprocess.run(["knxtool", "groupswrite", "local:" + self.sock, "1/2/99", "1"], timeout=10,
                               stdout=knx.subprocess.DEVNULL, stderr=knx.subprocess.DEVNULL)
            return knx.qs.wait_until(lambda: any("1/2/99" in line for line in heard), 1) is not None
        return knx.qs.wait_until(probe, 20) is not None

    def test_writes_while_knxd_is_away_are_sent_when_it_is_back(self):
        self.start_connected()
        self.knxd.terminate()
        self.knxd.wait(10)
        for i in range(5):
            self.client.send(msgids.NetVar, qv.netvar((1, 2, 10 + i), 1))
        # The first finds no answer and takes the tunnel down; all five wait.
        self.assertTrue(self.server.wait_for("KnxNetIp(127.0.0.1)::link lost", 20), self.server.log())
        # The server is held while knxd comes back and the bus listener is
        # on: it connects again at once and sends what waited, faster than
        # a listener started after knxd attaches.
        self.server.signal(signal.SIGSTOP)
        try:
            if os.path.exists(self.sock):
                os.unlink(self.sock)
            self.knxd = knx.knxd_peer.start_knxd(self.sock)
            heard = self.listen_to_bus()
            self.assertTrue(self.bus_heard_its_own_write(heard), "".join(heard))
        finally:
            self.server.signal(signal.SIGCONT)
        self.assertTrue(self.server.wait_for("KnxNetIp(127.0.0.1)::link up", 40, times=2), self.server.log())
        wanted = ["1/2/%d" % (10 + i) for i in range(5)]
        got = lambda: [a for a in wanted if any(a in line and "Write" in line for line in heard)]
        self.assertTrue(knx.qs.wait_until(lambda: got() == wanted, 20), "".join(heard) + self.server.log())
        self.assertTrue(self.server.wait_for("EIBD::5 telegrams that waited for the bus link sent", 10),
                        self.server.log())

    def test_a_knxd_restarted_under_the_tunnel_is_a_lost_connection(self):
        self.start_connected()
        self.restart_knxd()
        heard = self.listen_to_bus()
        self.assertTrue(self.server.wait_for("State: 0x21: E_CONNECTION_ID", 100),
                        "%s\n%s" % (knx.knxd_peer.said_by_knxd(self.sock, self.knxd), self.server.log()))
        # Said with how long the bus may have gone unheard: since knxd's last
        # answer before the restart, about a minute.
        self.assertTrue(self.server.wait_for("EIBD::the bus was not listened to for up to ", 10), self.server.log())
        said = [l for l in self.server.lines if "not listened to for up to" in l][0]
        self.assertGreater(float(said.split("for up to ")[1].split(" s:")[0]), 30, said)
        self.assertTrue(self.server.wait_for("KnxNetIp(127.0.0.1)::link up", 30, times=2), self.server.log())
        # The unit with the Read flag (the lamp, 1/2/3) is read again, though
        # no read period is set.
        self.assertTrue(knx.qs.wait_until(lambda: any("1/2/3" in l and "Read" in l for l in heard), 20),
                        "".join(heard) + self.server.log())
        # The bus reaches the panel again.
        knx.subprocess.run(["knxtool", "groupswrite", "local:" + self.sock, "1/2/4", "1"], check=True, timeout=10)
        self.assertTrue(self.client.wait_match(lambda typ, p: typ == msgids.NetVar and p[4:7] == bytes([1, 2, 4]), 20),
                        self.server.log())


    def test_a_reinitialisation_keeps_the_tunnel_and_the_bus_is_heard_throughout(self):
        self.start_connected()
        # The bus writes to 1/0/0, 1/0/1, ... one after the other, from the
        # request until a second after the KNX daemon has started again.
        written = []
        stop = threading.Event()

        def address(i):
            return (1 + i // 2048, (i // 256) % 8, i % 256)

        def bus():
            while not stop.is_set() and len(written) < 4096:
                knx.subprocess.run(["knxtool", "groupswrite", "local:" + self.sock, "%d/%d/%d" % address(len(written)),
                                    "1"], timeout=10, stdout=knx.subprocess.DEVNULL, stderr=knx.subprocess.DEVNULL)
                written.append(address(len(written)))
        writer = threading.Thread(target=bus, daemon=True)
        self.client.send(msgids.Req_Reinit)
        writer.start()
        self.assertTrue(self.server.wait_for("EIBD_UART::INIT_EIB_COMMUNICATION", 30, times=2), self.server.log())
        time.sleep(1.0)  # the bus after the start
        stop.set()
        writer.join(20)
        heard = set()

        def all_heard(typ, p):
            if typ == msgids.NetVar and p[8] == 2:
                heard.add(tuple(p[4:7]))
            return heard >= set(written)
        self.assertTrue(self.client.wait_match(all_heard, 20),
                        "%d of %d heard\n%s" % (len(set(written) & heard), len(written), self.server.log()))
        # The same connection all along: made once, never ended.
        self.assertEqual(self.server.count("KnxNetIp(127.0.0.1)::link up"), 1, self.server.log())
        self.assertEqual(self.server.count("KnxNetIp(127.0.0.1)::link closed"), 0, self.server.log())


if __name__ == "__main__":
    knx.main()
