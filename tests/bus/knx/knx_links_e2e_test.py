"""End-to-end: the real quorvan4 loses nothing it was given for the KNX bus.

TP-UART, on the simulated chip of tests/support/tpuart_sim.py answering
each frame 40 ms late (a busy bus, about 20 frames a second): a SIGTERM
while a panel's writes are still queued sends them before the program
ends with status 0, or says how many it could not send and ends with 1;
a re-initialisation keeps them and sends them on the reopened line, and
so it does with the writes a panel makes while the re-initialisation has
the KNX daemon closed. A SIGTERM while the adapter is pulled says what it
cost, with status 1. A web user who writes his switch as fast as he can
leaves a panel's writes their turns on the line. A line where no chip
answers is not said to be up: one line names the device, and it is up
once the chip answers. A device that is there but cannot be opened is
said once, not at every try.
The tunnel's cases are in knx_tunnel_links_e2e_test.py.
"""
import os
import signal
import unittest

import knx_e2e_test as knx
import msgids
import qvclient as qv
import web_user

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
        # The chip's last answers come late on this line, and an answer
        # carries no frame of its own: the one after a repeat confirms the
        # next frame. The stop comes once the chip owes none and the line
        # has failed a frame since: the reopening after that leaves no late
        # answer on the line.
        self.assertTrue(self.wait(lambda: not self.sim.owes_answers()), self.server.log())
        timeouts = self.server.count("EIBD_UART::send() -> ERROR TIMEOUT")
        self.assertTrue(self.server.wait_for("EIBD_UART::send() -> ERROR TIMEOUT", 20, times=timeouts + 1),
                        self.server.log())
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


    def test_a_stop_with_the_adapter_pulled_says_what_it_cost(self):
        self.assertTrue(self.wait(lambda: knx.READ_LAMP in self.sim.frames), self.server.log())
        self.sim.hangup()
        self.assertTrue(self.server.wait_for("EIBD_UART::serial line %s lost" % self.link, 20), self.server.log())
        self.client = qv.connect(self.port, timeout=10).served()
        for i in range(20):
            self.client.send(msgids.NetVar, qv.netvar((1, 2, i), 1))
        knx.bus_state(self.client)  # answered once the server has taken the writes
        self.server.signal(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(60), 1, self.server.log())
        # Each was dropped on the closed line, or was still queued at the
        # stop: all are said at the close.
        said = 0
        for line in self.server.output():
            if "EIBD::close - " in line and ("dropped while the bus link was down" in line or
                                             "could not be sent (0 sent)" in line):
                said += int(line.split("EIBD::close - ")[1].split()[0])
        self.assertEqual(said, 20, self.server.log())
        self.assertEqual(self.server.count("main - shutdown: data of a module lost, exit status 1"), 1)

    def test_writes_made_while_a_reinitialisation_has_the_daemon_closed_are_sent(self):
        self.assertTrue(self.wait(lambda: knx.READ_LAMP in self.sim.frames), self.server.log())
        self.client = qv.connect(self.port, timeout=10).served()
        self.client.send(msgids.Req_Reinit)
        # The re-initialisation runs 5 s after the request. From its close of
        # the KNX daemon until the line is back, the panel writes ten values
        # at a time, each ten taken by the server before the next: some of
        # them come while the daemon is closed.
        self.assertTrue(self.server.wait_for("EIBD::close", 30), self.server.log())
        count = 0
        while self.server.count("EIBD_UART::INIT_EIB_COMMUNICATION") < 2 and count < 1000:
            for _ in range(10):
                self.client.send(msgids.NetVar, qv.netvar((1, 4 + count // 256, count % 256), 1))
                count += 1
            knx.bus_state(self.client)  # answered once the server has taken them
        for _ in range(min(20, 1024 - count)):
            self.client.send(msgids.NetVar, qv.netvar((1, 4 + count // 256, count % 256), 1))
            count += 1
        self.assertGreater(self.server.count("EIBD::close"), 0, self.server.log())
        wanted = [(1, 4 + i // 256, i % 256) for i in range(count)]
        taken = lambda: taken_writes(self.sim.frames)
        self.assertTrue(self.wait(lambda: all(w in taken() for w in wanted), 60),
                        "%d of %d\n%s" % (len([w for w in wanted if w in taken()]), count, self.server.log()))


def taken_writes(frames):
    """The group addresses (main, middle, sub) of the writes the chip took."""
    return {(f[3] >> 3, f[3] & 7, f[4]) for f in frames if len(f) >= 8 and f[7] & 0xC0 == 0x80}


# The web app, its root user's password "secret", and the lamp on page 1.
WEBAPP = "[Global]\nm_use_it=1\nm_port=%d\nm_str_passwd=secret\n"
DIALOG = "[Control_0]\nUseIt=1\nTyp=1\nName=Lamp\nAndroidPage=1\nEib_Unit_Name=Lamp\n"


class TpUartFairShare(knx.TpUartCase):
    def extra_files(self):
        self.ws_port = knx.qs.free_port()
        return {"config_default/quorvan_webapp.ini": WEBAPP % self.ws_port,
                "config_default/quorvan_dlg_0.ini": DIALOG}

    def test_a_web_user_writing_as_fast_as_he_can_leaves_a_panel_its_turns(self):
        self.assertTrue(self.wait(lambda: knx.READ_LAMP in self.sim.frames), self.server.log())
        self.sim.delay = SLOW_LINE_S
        self.client = qv.connect(self.port, timeout=10).served()
        user = web_user.connect(self.ws_port)
        self.addCleanup(user.close)
        flood = web_user.Flood(user, (1, 2, 3)).start()
        # Once he has written 10,000, his writes wait by the thousand on the way
        # to the line.
        self.assertTrue(self.wait(lambda: flood.written > 10000, 30), flood.written)
        # 20 values to other addresses while he writes on, each once the one
        # before it is on the line: each has its turn within a moment, not
        # behind thousands of his.
        for i in range(20):
            self.client.send(msgids.NetVar, qv.netvar((1, 3, i), 1))
            self.assertTrue(self.wait(lambda i=i: i in write_subs(self.sim.frames, 1, 3), 5),
                            "%s of 20 after %d of his writes\n%s" % (write_subs(self.sim.frames, 1, 3), flood.written,
                                                                      self.server.tail()))
        written = flood.stop()
        self.assertEqual(write_subs(self.sim.frames, 1, 3), list(range(20)), self.server.tail())
        self.assertGreater(written, 10000)
        # What his flood cost him is said, naming his connection.
        dropped = [line for line in self.server.output() if "dropped" in line and "WEBAPP connection from 127.0.0.1" in line]
        self.assertTrue(dropped, self.server.tail())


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

        # A panel's write finds the line not up and asks the chip again: it
        # answers, the line is up, and the units are read.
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
        # The device and the key that names it, then the system's reason.
        refused = ("SERIAL_EIBD::Error while opening serial device: %s (CommPort in quorvan_eibd.ini): "
                   "Is a directory" % self.link)
        self.assertTrue(self.server.wait_for(refused, 20), self.server.log())
        # The reader tries again every 5 s; three tries say nothing more
        # (the next line comes a minute after the first).
        self.assertFalse(self.server.wait_for(refused, 16, times=2), self.server.log())
        self.assertEqual(self.server.count("SERIAL_EIBD::open " + self.link), 1, self.server.log())


if __name__ == "__main__":
    knx.main()
