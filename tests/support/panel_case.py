"""A test case that runs one real server with a password and logs panels in:
start_server() writes the base directory and waits for the line that says
the module under test runs; panel() connects (and logs in); the server, the
panels and the base directory go away after each test.
"""
import unittest

import quorvan_server as qs
import qvclient as qv


class PanelCase(unittest.TestCase):
    BINARY = None  # the program, from the test script's arguments
    PASSWORD = "panel-pw"
    STARTED = "SCRIPT::open"

    def start_server(self, files):
        files = dict(files)
        files.setdefault("config_default/quorvan_network.ini",
                         "[Network]\nCryptoMode=0\nPW_Server=%s\nEncryptPassword=1\n" % self.PASSWORD)
        self.base = qs.make_base_dir(files)
        self.port = qv.free_port()
        self.clients = []
        self.server = qs.QuorvanServer(self.BINARY, self.base, ["-port", str(self.port)]).start()
        self.addCleanup(qs.end_run, self.base, self.server, self.clients)
        self.assertTrue(self.server.wait_for(self.STARTED, 30), self.log())

    def log(self):
        return "\n".join(self.server.output())

    def panel(self, login=True):
        c = qv.connect(self.port)
        self.clients.append(c)
        if login:
            self.assertEqual(c.check_password(self.PASSWORD), 109)
        return c
