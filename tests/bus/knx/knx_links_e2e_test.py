"""End-to-end: the real quorvan4 loses nothing it was given for the KNX bus.

TP-UART, on the simulated chip of tests/support/tpuart_sim.py answering
each frame 40 ms late (a busy bus, about 20 frames a second): a SIGTERM
while a panel's writes are still queued sends them before the program
ends with status 0, or says how many it could not send and ends with 1;
a re-initialisation keeps them and sends them on the reopened line. A
line where no chip answers is not said to be up: one line names the
device, and it is up once the chip answers. A device that is there but
cannot be opened is said once, not at every try.
The tunnel's cases are in knx_tunnel_links_e2e_test.py.
"""
import os
import signal
import unittest

import knx_e2e_test as knx
import msgids
import qvclient as qv

# A busy bus: the chip confirms a frame this long after it came.
SLOW_LINE_S = 0.04


def write_subs(frames, main=1, middle=2):
    """The sub groups of the writes to main/middle/* among the frames, in
    order; the repeats of a try the chip answered too late count once."""
    subs = []
    for f in frames:
        if len(f) >= 8 and f[3] == (main << 3 | middle) and f[7] & 0xC0 == 0x80 and (not subs or subs[-1] != f[4]):
            subs.append(f[4])
    return subs


class TpUartSlowLine(knx.TpUartCase):
    def panel_writes(self, count):
        """A panel writes 1/2/0 .. 1/2/<count - 1> as fast as it can, once
        the start-up read is through and the line is slow."""
        self.assertTrue(self.wait(lambda: knx.READ_LAMP in self.sim.frames), self.server.log())
        self.sim.delay = SLOW_LINE_S
        self.client = qv.connect(self.port, timeout=10).served()
        for i in range(count):
            self.client.send(msgids.NetVar, qv.netvar((1, 2, i), 1))

    def test_a_stop_sends_what_is_queued_for_the_bus(self):
        # 50 left for the stop: 2.5 s on this line, well within its 10 s
        # even on a busy machine.
        self.panel_writes(60)
        self.assertTrue(self.wait(lambda: len(write_subs(self.sim.frames)) >= 10), self.server.log())
        self.server.signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(60), 0, self.server.log())
        self.assertEqual(write_subs(self.sim.frames), list(range(60)), self.server.log())
        self.assertEqual(self.server.count("telegrams queued for the bus sent"), 1, self.server.log())

    def test_a_stop_that_cannot_send_says_how_many_and_fails(self):
        self.panel_writes(100)
        self.assertTrue(self.wait(lambda: len(write_subs(self.sim.frames)) >= 10), self.server.log())
        self.sim.set_mode("silent")
        self.server.signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(60), 1, self.server.log())
        lines = [line for line in self.server.output() if "EIBD::close - " in line]
        self.assertEqual(len(lines), 1, self.server.log())
        self.assertIn("telegrams queued for the bus could not be sent (0 sent)", lines[0])
        # Nothing went without a word: each write is on the line (taken by
        # the chip, or tried and said with its time-out line) or counted. The
        # write the stop tried is both when the chip had answered before.
        unsent = int(lines[0].split("EIBD::close - ")[1].split()[0])
        taken = sorted(set(write_subs(self.sim.frames)))
        self.assertEqual(taken, list(range(len(taken))))
        self.assertIn(len(taken) + unsent, (100, 101), self.server.log())
        self.assertEqual(self.server.count("main - shutdown: data of a module lost, exit status 1"), 1)

    def test_a_reinitialisation_keeps_what_is_queued(self):
        self.panel_writes(150)
        # The re-initialisation comes 5 s later, while about 50 still wait.
        self.client.send(msgids.Req_Reinit)
        self.assertTrue(self.server.wait_for("EIBD_UART::INIT_EIB_COMMUNICATION", 30, times=2), self.server.log())
        self.assertTrue(self.wait(lambda: len(write_subs(self.sim.frames)) >= 150, 60), self.server.log())
        self.assertEqual(write_subs(self.sim.frames), list(range(150)), self.server.log())
        self.assertTrue(self.server.wait_for("telegrams that waited for the bus link sent", 10), self.server.log())


class TpUartSilentLine(knx.TpUartCase):
    SIM_MUTE = True

    def test_a_line_where_no_chip_answers_is_not_up(self):
        log = self.server.log
        silent = "EIBD_UART::serial line %s: no answer from the TP-UART chip for" % self.link
        up = "EIBD_UART::serial line %s up" % self.link
        self.assertTrue(self.server.wait_for("SERIAL_EIBD::open - OK", 20), log())
        self.assertTrue(self.server.wait_for(silent, 20), log())
        self.assertEqual(self.server.count(up), 0, log())
        # The start-up read waits for the chip.
        self.assertNotIn(knx.READ_LAMP, self.sim.frames)

        # The chip answers the next frame: the line is up, and the units are read.
        self.sim.mute = False
        self.client = qv.connect(self.port, timeout=10).served()
        self.client.send(msgids.NetVar, qv.netvar((1, 2, 4), 1))
        self.assertTrue(self.server.wait_for(up, 20), log())
        self.assertTrue(self.wait(lambda: knx.READ_LAMP in self.sim.frames), log())
        self.assertEqual(self.server.count(silent), 1, log())


class TpUartUnopenableDevice(knx.TpUartCase):
    def device_path(self):
        # There, but no terminal: every try to open it fails the same way.
        path = os.path.join(self.tmp, "ttyKNX-dir")
        os.mkdir(path)
        return path

    def test_a_device_that_cannot_be_opened_is_said_once(self):
        refused = "SERIAL_EIBD::Error while opening serial device: Is a directory"
        self.assertTrue(self.server.wait_for(refused, 20), self.server.log())
        # The reader tries again every 5 s; three tries say nothing more
        # (the next line comes a minute after the first).
        self.assertFalse(self.server.wait_for(refused, 16, times=2), self.server.log())
        self.assertEqual(self.server.count("SERIAL_EIBD::open " + self.link), 1, self.server.log())


if __name__ == "__main__":
    knx.main()
