"""End-to-end: scenes in the real quorvan4. A panel writes to the scene
address: 3 plays scene 3, whose entries reach the panel in entry order as
NetVars from the scene daemon; 131 stores the current unit values into the
scene file."""
import os
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv
from origin_ids import FROM_SCENED

ARGS, REST = qs.parse_args()
UNITS = "[Light]\nEis_Typ=1\nAddr_Write=1:0:1\n\n[Level]\nEis_Typ=14\nAddr_Write=1:0:2\n"
SCENES = ("[Scene_2]\nName=Abend\nDelay=0.2\n"
          "UseIt_0=1\nEibUnitName_0=Level\nTimer_0=0\nValue_0=77\n"
          "UseIt_1=1\nEibUnitName_1=Light\nTimer_1=0\nValue_1=1\n")
PASSWORD = "pw"
SCENE_ADDR = (100, 0, 200)


class Scenes(unittest.TestCase):
    def setUp(self):
        self.base = qs.make_base_dir({
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_scene.ini": SCENES,
            "config_default/quorvan_network.ini": "[Network]\nCryptoMode=0\nPW_Server=%s\n" % PASSWORD,
        })
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-port", str(self.port)]).start()
        self.client = None

    def tearDown(self):
        if self.client:
            self.client.close()
        self.server.stop()
        qs.remove_base_dir(self.base)

    def scene_values(self, count):
        out = []
        while len(out) < count:
            p = self.client.wait_for(msgids.NetVar, 10)
            if p[7] == FROM_SCENED:
                out.append((tuple(p[4:7]), p[10]))
        return out

    def test_play_and_store(self):
        self.server.wait_ready()
        self.client = qv.connect(self.port).served()
        self.assertEqual(self.client.check_password(PASSWORD), msgids.CheckPassword_Ok)

        self.client.send(msgids.NetVar, qv.netvar(SCENE_ADDR, 3, eis=14))
        self.assertEqual(self.scene_values(2), [((1, 0, 2), 77), ((1, 0, 1), 1)])
        self.assertTrue(self.server.wait_for("SCENED::load: 3 finished", 10))

        # The panel sets the level, then stores scene 3.
        self.client.send(msgids.NetVar, qv.netvar((1, 0, 2), 42, eis=14))
        self.client.send(msgids.NetVar, qv.netvar(SCENE_ADDR, 131, eis=14))
        self.assertTrue(self.server.wait_for("SCENE::SaveScene: 3", 10))
        path = os.path.join(self.base, "config_default", "quorvan_scene.ini")

        def scene_file():
            with open(path, encoding="utf-8") as f:
                return f.read()
        # The line is logged before the file is written.
        qs.wait_until(lambda: "Value_0=42" in scene_file())
        text = scene_file()
        self.assertIn("Value_0=42", text)
        self.assertIn("Name=Abend", text)


if __name__ == "__main__":
    unittest.main(argv=[__file__] + REST)
