"""End-to-end: what another server broadcasts through a re-initialisation
reaches the panel, every telegram of it, in order.

The real quorvan4 takes the broadcast link's telegrams on a loopback port;
another server (this script) sends the rising values 1, 2, 3, ... of a
4-byte unit there, one every 2 ms, from before a panel's request for a
re-initialisation until after the link reads again. The panel gets every
value once, in the order it was sent: what came while the re-initialisation
had the link closed waited in its socket, and was routed after the pause.
"""
import socket
import struct
import sys
import threading
import time
import unittest

import msgids
import panel_case
import quorvan_server as qs
from origin_ids import FROM_BROADCAST

ARGS, REST = qs.parse_args()
PORT = qs.free_port(socket.SOCK_DGRAM)
UNIT = (1, 6, 1)
SENDER_ID = 0x5A5A0001
PACE_S = 0.002


def datagram(value, sequence):
    """The link's 44-byte datagram of another server: a write of `value`
    to UNIT (EIS 11, four bytes)."""
    tgm = bytes((1, 1, 9, 11)) + bytes(UNIT) + bytes((0, 2, 5)) + struct.pack(">i", value) + bytes(10)
    header = b"\0EIB" + struct.pack("<IHHHHHH", SENDER_ID, 0, 0, 24, 44, sequence & 0xFFFF, 0)
    return header + tgm


class Sender(threading.Thread):
    """Sends 1, 2, 3, ... at its pace until told to stop; `sent` the last."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sent = 0
        self.done = threading.Event()

    def run(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            next_at = time.monotonic()
            while not self.done.is_set():
                s.sendto(datagram(self.sent + 1, self.sent + 1), ("127.0.0.1", PORT))
                self.sent += 1
                next_at += PACE_S
                self.done.wait(max(0.0, next_at - time.monotonic()))  # the other server's pace


class BroadcastAcrossAReinitialisation(panel_case.PanelServerCase):
    BINARY = ARGS.binary
    FILES = {
        "config_default/quorvan_network.ini":
            "[Network]\nPW_Server=\nCryptoMode=0\nBroadcastIpAdress=127.0.0.1\nPortBroadcast=%d\n"
            "BroadcastSend=0\nBroadcastReceive=1\n" % PORT,
        "config_default/quorvan_eib_units.ini": "[Count]\nEis_Typ=11\nAddr_Write=%d:%d:%d\n" % UNIT,
    }

    def received(self, want, timeout):
        """The values of the broadcast writes the panel gets, until `want`
        came or `timeout` passed."""
        got = []
        deadline = time.monotonic() + timeout
        while (not got or got[-1] != want) and time.monotonic() < deadline:
            try:
                typ, p = self.panel.recv(max(0.01, deadline - time.monotonic()))
            except socket.timeout:
                break
            if typ == msgids.NetVar and len(p) == 24 and p[7] == FROM_BROADCAST and tuple(p[4:7]) == UNIT:
                got.append(struct.unpack(">i", p[10:14])[0])
        return got

    def test_every_telegram_of_the_pause_reaches_the_panel_in_order(self):
        self.assertTrue(self.server.wait_for("NETVAR::thread_sock_reader - enter", 30), self.log())
        sender = Sender()
        self.panel.send(msgids.Req_Reinit)  # runs 5 s later
        sender.start()
        try:
            self.assertTrue(self.server.wait_for("NETVAR::thread_sock_reader - enter", 60, times=2), self.log())
            # The sender goes on after the reader is back.
            mark = sender.sent
            self.assertTrue(qs.wait_until(lambda: sender.sent >= mark + 50, 30), self.log())
        finally:
            sender.done.set()
            sender.join(10)
        got = self.received(sender.sent, 30)
        self.assertGreater(sender.sent, 1000)
        missing = sorted(set(range(1, sender.sent + 1)) - set(got))
        self.assertEqual(missing, [], "%d of %d missing\n%s" % (len(missing), sender.sent, self.log()))
        self.assertEqual(got, list(range(1, sender.sent + 1)))
        self.assertEqual(self.server.count("not listened to"), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
