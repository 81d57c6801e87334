"""The TP-UART simulator's writes to the line: a program that reads slower
than the simulator writes pushes back, and the simulator then counts only
what reached the line, never more, and never fails on it. A pulled adapter
takes its link with it."""
import os
import select
import shutil
import sys
import tempfile
import threading
import unittest

import quorvan_server as qs
import tpuart_sim

ARGS, REST = qs.parse_args()
# Far more than a terminal's buffer holds.
FLOOD = bytes(range(256)) * 400


class TpUartSimWrites(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qv_tpuart_sim_")
        self.sim = tpuart_sim.TpUartSim(os.path.join(self.tmp, "ttyKNX"))
        # The program's side of the line.
        self.line = os.open(self.sim.path, os.O_RDWR | os.O_NOCTTY)

    def tearDown(self):
        os.close(self.line)
        self.sim.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def read_waiting(self):
        os.set_blocking(self.line, False)
        got = bytearray()
        try:
            while True:
                got += os.read(self.line, 65536)
        except BlockingIOError:
            return bytes(got)

    def test_a_line_nobody_reads_takes_part_and_the_count_says_how_much(self):
        written = self.sim.inject(FLOOD, timeout=0.3)
        self.assertGreater(written, 0)
        self.assertLess(written, len(FLOOD))
        self.assertEqual(self.read_waiting(), FLOOD[:written])
        # The line is free again: what follows arrives whole after it.
        self.assertEqual(self.sim.inject(b"\x03"), 1)
        self.assertEqual(self.read_waiting(), b"\x03")

    def test_a_reader_that_keeps_up_gets_everything(self):
        got = bytearray()

        def read():
            while len(got) < len(FLOOD):
                got.extend(os.read(self.line, 65536))

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.assertEqual(self.sim.inject(FLOOD, timeout=60), len(FLOOD))
        reader.join(60)
        self.assertEqual(bytes(got), FLOOD)

    def test_a_pulled_adapter_takes_its_link_with_it(self):
        # Its terminal's number goes to the next program that asks for one,
        # which a program still looking for the adapter must never reach.
        self.sim.hangup()
        self.assertFalse(os.path.lexists(self.sim.link))
        self.sim.reopen()
        self.assertEqual(os.readlink(self.sim.link), self.sim.path)

    def test_a_hung_up_line_ends_the_write(self):
        def hang_up_once_full():
            # Only the write fills the line: it waits for room from then on.
            qs.wait_until(lambda: not select.select([], [self.sim.master], [], 0)[1], 60)
            self.sim.hangup()

        threading.Thread(target=hang_up_once_full, daemon=True).start()
        written = self.sim.inject(FLOOD, timeout=60)
        self.assertLess(written, len(FLOOD))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
