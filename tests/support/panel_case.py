"""A test case with the real quorvan4 running and one panel connected.

A subclass sets BINARY (from the script's --binary) and FILES (paths in the
base directory and their text); every test then starts with the server up
(its daemons opened) and self.panel connected over the client protocol.
"""
import unittest

import quorvan_server as qs
import qvclient as qv

STARTED = "SCRIPT::open"


class PanelServerCase(unittest.TestCase):
    BINARY = None
    FILES = {}

    def setUp(self):
        self.base = qs.make_base_dir(self.FILES)
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(self.BINARY, self.base, ["-d", "-port", str(self.port)]).start()
        self.assertTrue(self.server.wait_for(STARTED, 30), self.log())
        self.panel = qv.connect(self.port)

    def tearDown(self):
        self.panel.close()
        self.server.stop()
        qs.remove_base_dir(self.base)

    def log(self):
        return "\n".join(self.server.output())
