"""A test case with the real quorvan4 running and panels connected.

A subclass sets BINARY (from the script's --binary) and FILES (paths in the
base directory and their text), or overrides files(); every test then starts
with the server up (its daemons opened) and PANELS panels connected over the
client protocol (self.panels, the first also as self.panel).
"""
import unittest

import quorvan_server as qs
import qvclient as qv

STARTED = "SCRIPT::open"  # the script daemon starts last


class PanelServerCase(unittest.TestCase):
    BINARY = None
    FILES = {}
    PANELS = 1

    def files(self):
        return self.FILES

    def setUp(self):
        self.base = qs.make_base_dir(self.files())
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(self.BINARY, self.base, ["-d", "-port", str(self.port)]).start()
        self.panels = []
        self.assertTrue(self.server.wait_for(STARTED, 30), self.log())
        self.panels = [qv.connect(self.port) for _ in range(self.PANELS)]
        self.panel = self.panels[0]

    def tearDown(self):
        for panel in self.panels:
            panel.close()
        self.server.stop()
        qs.remove_base_dir(self.base)

    def log(self):
        return "\n".join(self.server.output())
