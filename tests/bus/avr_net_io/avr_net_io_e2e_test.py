"""End-to-end: the real quorvan4 polls a simulated AVR-NET-IO board
(avr_net_io_sim.py) over loopback TCP. A changed digital input and a large
step of an analog input reach a panel as telegrams on the input units'
addresses; a panel's write to an output's address sets that output; an
input answering NAK keeps its last value."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import avr_net_io_sim  # noqa: E402
import msgids  # noqa: E402
import quorvan_server as qs  # noqa: E402
import qvclient as qv  # noqa: E402

ARGS, REST = qs.parse_args()
UNITS = ("[DigitalIn]\nEis_Typ=1\nAddr_Write=5:1:10\n[AnalogIn]\nEis_Typ=10\nAddr_Write=5:2:0\n"
         "[DigitalOut]\nEis_Typ=1\nAddr_Write=5:3:0\n")


class AvrNetIo(unittest.TestCase):
    def setUp(self):
        self.board = avr_net_io_sim.AvrNetIoSim()
        self.board.set(inputs=[0, 0, 0, 0], adc=[0, 0, 0, 0])
        self.base = qs.make_base_dir({
            "config_default/quorvan_network.ini": "[Network]\nPW_Server=\nCryptoMode=0\n",
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_avr_net_io.ini": (
                "[Global]\nm_use_it=1\n[unit_0]\nuse_it=1\ntcp_addr_port=127.0.0.1:%d\nread_interval=100\n"
                "Eib_Unit_Digital_In_0=DigitalIn\nEib_Unit_Analog_In_0=AnalogIn\nEib_Unit_Digital_Out_0=DigitalOut\n"
                % self.board.port),
        })
        port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-d", "-port", str(port)]).start()
        self.assertTrue(self.server.wait_for("SCRIPT::open", 30), "\n".join(self.server.output()))
        self.client = qv.connect(port, timeout=10).served()

    def tearDown(self):
        qs.end_run(self.base, self.server, [self.client])
        self.board.close()

    def telegram_to(self, dst, timeout=10, value=None):
        got = []

        def match(typ, p):
            if typ == msgids.NetVar and tuple(p[4:7]) == dst and (value is None or p[10:10 + len(value)] == value):
                got.append(p)
                return True
            return False

        self.assertTrue(self.client.wait_match(match, timeout), "\n".join(self.server.output()[-40:]))
        return got[0]

    def test_inputs_reach_the_panel_and_writes_set_outputs(self):
        # Analog input 1 jumps from 0 to 500, once the panel is served: a
        # telegram routed before that would not reach it.
        self.board.set(adc=[500, 0, 0, 0])
        self.telegram_to((5, 2, 0), value=bytes([0x01, 0xF4]))
        # Input 3 goes to 1: published on the unit's address + 2.
        self.board.set(inputs=[0, 0, 1, 0])
        p = self.telegram_to((5, 1, 12))
        self.assertEqual(p[10], 1)
        # A NAK keeps the last value: input 3 stays 1 and is not published.
        self.board.nak_inputs.add(3)
        self.board.set(inputs=[0, 0, 0, 0])
        n = len(self.board.commands)
        qs.wait_until(lambda: len(self.board.commands) >= n + 16, 5)
        self.assertGreaterEqual(len(self.board.commands), n + 16, "two more polls")
        self.assertFalse(self.client.wait_match(lambda typ, q: typ == msgids.NetVar and tuple(q[4:7]) == (5, 1, 12),
                                                0.5))
        # A panel writes 1 to the third output.
        self.client.send(msgids.NetVar, bytes([1, 1, 250, 1, 5, 3, 2, 10, 2, 1, 1]) + b"\0" * 13)
        qs.wait_until(lambda: self.board.outputs[2] == 1, 10)
        self.assertEqual(self.board.outputs[2], 1, self.board.commands[-10:])
        self.assertIn("SETPORT 3.1", self.board.commands)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
