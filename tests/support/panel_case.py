"""Test cases that run one real quorvan4 and talk to it as panels do.

PanelCase: start_server(files) writes the base directory (with a network
file that sets PASSWORD unless the test brings its own; PASSWORD None leaves
the server open) and waits for the line that says the module under test
runs; connect_panel() connects and logs in. The server, the panels and the
base directory go away after each test.

PanelServerCase: a PanelCase whose every test starts with the server up on
FILES (or files()) and PANELS panels connected (self.panels, the first also
as self.panel).
"""
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv


class PanelCase(unittest.TestCase):
    BINARY = None  # the program, from the test script's arguments
    PASSWORD = "panel-pw"
    STARTED = "SCRIPT::open"  # the script daemon starts last
    ARGS = []

    def start_server(self, files):
        files = dict(files)
        if self.PASSWORD is not None:
            files.setdefault("config_default/quorvan_network.ini",
                             "[Network]\nCryptoMode=0\nPW_Server=%s\nEncryptPassword=1\n" % self.PASSWORD)
        self.base = qs.make_base_dir(files)
        self.port = qs.free_port()
        self.clients = []
        self.server = qs.QuorvanServer(self.BINARY, self.base, self.ARGS + ["-port", str(self.port)]).start()
        self.addCleanup(qs.end_run, self.base, self.server, self.clients)
        self.assertTrue(self.server.wait_for(self.STARTED, 30), self.log())
        self.server.wait_ready()

    def log(self):
        return "\n".join(self.server.output())

    def connect_panel(self, login=True):
        c = qv.connect(self.port)
        self.clients.append(c)
        if login and self.PASSWORD is not None:
            self.assertEqual(c.check_password(self.PASSWORD), msgids.CheckPassword_Ok)
        elif self.PASSWORD is None:
            c.served()
        return c


class PanelServerCase(PanelCase):
    PASSWORD = None
    ARGS = ["-d"]
    FILES = {}
    PANELS = 1

    def files(self):
        return self.FILES

    def setUp(self):
        self.start_server(self.files())
        self.panels = [self.connect_panel() for _ in range(self.PANELS)]
        self.panel = self.panels[0]
