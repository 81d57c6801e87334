"""End-to-end: Lua scripts in the real quorvan4, driven by a panel.

The script daemon's fixture script and a script block's fixture script each
read a unit, write a unit and react to a telegram; the block also sets an
output. With the panels' script debug on, a script error reaches the panel
as a script message. An endless loop in a callback is stopped and the
server goes on serving. A re-initialisation while a callback waits for a
long os.execute neither crashes (the sanitizer builds run this too) nor
hangs: the script is loaded anew once the program has ended.
"""
import struct
import time
import unittest

import quorvan_server as qs
import qvclient as qv
import msgids
from origin_ids import FROM_LOGIC, FROM_SCRIPT

ARGS, REST = qs.parse_args()
STARTED = "SCRIPT::open"

UNITS = ("[Base]\nEis_Typ=9\nAddr_Write=1:0:1\n\n"
         "[Tick]\nEis_Typ=9\nAddr_Write=1:0:2\n\n"
         "[Lamp]\nEis_Typ=1\nAddr_Write=1:0:3\n\n"
         "[Echo]\nEis_Typ=1\nAddr_Write=1:0:4\n\n"
         "[Spin]\nEis_Typ=1\nAddr_Write=1:0:5\n\n"
         "[Slow]\nEis_Typ=1\nAddr_Write=1:0:6\n\n"
         "[BlockIn]\nEis_Typ=9\nAddr_Write=1:0:7\n\n"
         "[BlockOut]\nEis_Typ=9\nAddr_Write=1:0:8\n\n"
         "[BlockSeen]\nEis_Typ=9\nAddr_Write=1:0:9\n")

DAEMON_SCRIPT = """
qvn_print('daemon script loaded')
function OnTimer(ms)
  if ms == 1000 then qvn_write_var('Tick', qvn_get_var('Base') + 1) end
end
function OnNetvar(name, value)
  if name == 'Lamp' then qvn_write_var('Echo', value) end
  if name == 'Spin' and value == 1 then while true do end end
  if name == 'Slow' and value == 1 then qvn_print('slow start'); os.execute('sleep 10'); qvn_print('slow end') end
end
"""

BLOCK_SCRIPT = """
function OnPostCreateOk() end
function DoVKE()
  if E0 < 0 then local t = nil; t.x = 1 end
  A0 = E0 * 2
  qvn_write_var('BlockSeen', qvn_get_var('Base') + E0)
end
function OnNetvar(name, value) qvn_print('block saw ' .. name .. ' ' .. value) end
"""

LOGIC = ("[Control_0]\nUseIt=1\nTyp=93\nName=calc\nEibUnitIn_0=BlockIn\nEibUnitOut_0=BlockOut\n"
         "Param_10=1\n")


def float_write(dst, value):
    data = struct.pack(">f", value) + bytes(10)
    return bytes([1, 1, 1, 9]) + bytes(dst) + bytes([10, 2, 5]) + data


class ScriptsInTheServer(unittest.TestCase):
    def setUp(self):
        self.base = qs.make_base_dir({
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_lua.lua": DAEMON_SCRIPT,
            "config_default/calc.lua": BLOCK_SCRIPT,
            "config_default/quorvan_logic_gui.ini": LOGIC,
        })
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-d", "-port", str(self.port)]).start()
        self.assertTrue(self.server.wait_for(STARTED, 30), self.log())
        self.panel = qv.connect(self.port).served()

    def tearDown(self):
        self.panel.close()
        self.server.stop()
        qs.remove_base_dir(self.base)

    def log(self):
        return "\n".join(self.server.output())

    def wait_value(self, dst, origin, value, timeout=15):
        def match(typ, payload):
            if typ != msgids.NetVar or len(payload) != 24 or tuple(payload[4:7]) != dst or payload[7] != origin:
                return False
            got = struct.unpack(">f", payload[10:14])[0] if payload[3] == 9 else payload[10]
            return got == value
        return self.panel.wait_match(match, timeout)

    def test_both_hosts_errors_and_endless_loops(self):
        # The daemon: reads Base, writes Tick every second; echoes Lamp.
        self.panel.send(msgids.NetVar, float_write((1, 0, 1), 41))
        self.assertTrue(self.wait_value((1, 0, 2), FROM_SCRIPT, 42.0), self.log())
        self.panel.send(msgids.NetVar, qv.netvar((1, 0, 3), 1))
        self.assertTrue(self.wait_value((1, 0, 4), FROM_SCRIPT, 1), self.log())

        # The block: sets its output, reads and writes units, sees telegrams.
        self.panel.send(msgids.NetVar, float_write((1, 0, 7), 2.5))
        # (the script's own write goes out before the block's output)
        self.assertTrue(self.wait_value((1, 0, 9), FROM_LOGIC, 43.5), self.log())
        self.assertTrue(self.wait_value((1, 0, 8), FROM_LOGIC, 5.0), self.log())
        self.assertTrue(self.server.wait_for("GUI_CONTROL_SCRIPT::l_qvn_print: block saw BlockIn 2.5", 10), self.log())

        # A script error reaches the panel's script message.
        self.panel.send(msgids.Logic_Script_Dbg_Enable)
        self.panel.send(msgids.NetVar, float_write((1, 0, 7), -1))
        def script_text(typ, payload):
            return typ == msgids.Logic_Script_Dbg_Text and payload.startswith(b"SOURCE\t")
        self.assertTrue(self.panel.wait_match(script_text, 10), self.log())

        # An endless loop is stopped; the server goes on.
        self.panel.send(msgids.NetVar, qv.netvar((1, 0, 5), 1))
        self.assertTrue(self.server.wait_for("instructions in one call", 20), self.log())
        self.panel.send(msgids.NetVar, qv.netvar((1, 0, 3), 0))
        self.assertTrue(self.wait_value((1, 0, 4), FROM_SCRIPT, 0), self.log())

    def test_reinitialisation_during_a_long_program(self):
        self.panel.send(msgids.NetVar, qv.netvar((1, 0, 6), 1))
        self.assertTrue(self.server.wait_for("SCRIPT::l_qvn_print: slow start", 10), self.log())
        self.panel.send(msgids.Req_Reinit)
        # The close of the script daemon found its worker in the program.
        self.assertTrue(self.server.wait_for("DAEMOND::stop_thread - SCRIPT - worker still busy", 20), self.log())
        self.assertTrue(self.server.wait_for("SCRIPT::l_qvn_print: daemon script loaded", 20, times=2), self.log())
        self.assertIsNone(self.server.proc.poll(), self.log())
        # The reloaded script works.
        self.panel.close()
        self.panel = qv.connect(self.port).served()
        self.panel.send(msgids.NetVar, qv.netvar((1, 0, 3), 1))
        self.assertTrue(self.wait_value((1, 0, 4), FROM_SCRIPT, 1), self.log())


if __name__ == "__main__":
    unittest.main(argv=["script_e2e"] + REST)
