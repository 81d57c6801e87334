"""Configuration errors against the real server.

Every value that does not read as its type, every line the reader skips, a
key it does not know, a unit name that names no unit and a missing
configuration directory or main file give one log line that names the file,
the line and what was used instead (a failed save, database open or bind
says why); the server goes on with the values the readers always took (a
number read up to its first non-digit, a group address with slashes read as
its main group, a decimal comma read as a point), which the text API shows.
A port is the exception: one that is not a port number keeps its default,
as the command line refuses it. The tests run in a private network
namespace where they can be made, so that the default ports are free.
"""
import os
import signal
import socket
import sys
import time
import unittest

import netns
import quorvan_server as qs

ARGS, REST = qs.parse_args()
NETNS_MARK = "QV_CONFIG_ERRORS_NETNS"


def api_values(port, wanted, timeout=20.0):
    """The text API's answer to an update request, once it holds every text
    in `wanted`."""
    sock = qs.connect_tcp(port)
    try:
        sock.sendall(b"cmd_req_update:1")
        sock.settimeout(1.0)
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not all(w in data for w in wanted):
            try:
                chunk = sock.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                break
            data += chunk
        return data
    finally:
        sock.close()


class ConfigErrors(unittest.TestCase):
    def start(self, base, args=()):
        server = qs.QuorvanServer(ARGS.binary, base, list(args)).start()
        self.addCleanup(server.stop)
        server.wait_ready()
        return server

    def test_each_bad_value_and_line_is_named_with_what_was_taken(self):
        client_port, api_port = qs.free_port(), qs.free_port()
        # path relative to the base directory, content, the log lines it must give
        cases = [
            ("quorvan.ini",
             "[Global]\nPathConfig=config_default/\nstray line\n[Network]\nServerPort=%d\n" % client_port,
             ["quorvan.ini:3: no key=value, line ignored"]),
            ("config_default/quorvan_api.ini",
             "[Global]\nm_use_it=1\nm_port=%d\nm_protokoll_api=0O1\nm_peers=127.0.0.1\n" % api_port,
             ["quorvan_api.ini:4: m_protokoll_api is not a whole number, 0 taken"]),
            ("config_default/quorvan_modbus_slave.ini",
             "[Global]\nm_use_it=0\n[unit_0]\nregister_addr=1\neib_unit=temp\n"
             "[unit_1]\nregister_addr=2\neib_unit=Living room dimer\n",
             ['quorvan_modbus_slave.ini:8: eib_unit "Living room dimer" names no unit of quorvan_eib_units.ini '
              "(no address, no value)"]),
            ("config_default/quorvan_eib_units.ini",
             "[lamp]\nEis_Typ=1\nAddr_Write=1/1/999\n[temp]\nEis_Typ=5\nAddr_Write=1:2:3\n",
             ["quorvan_eib_units.ini:3: Addr_Write is not a group address main:middle:sub (0 to 255 each), "
              "1:0:0 taken"]),
            # A decimal comma is a number like any other: no line.
            ("config_default/quorvan_debit_values.ini", "[Value]\ntemp=21,5\n", []),
            ("config_default/quorvan_webapp.ini", "[Global\nm_use_it=1\nm_port=%d\n" % qs.free_port(),
             ["quorvan_webapp.ini:1: section header without ']', lines up to the next section ignored"]),
            ("config_default/quorvan_daemon.ini", "LogApi=1\n[Logging]\n=1\n",
             ["quorvan_daemon.ini:1: line before the first [section], ignored",
              "quorvan_daemon.ini:3: no key before '=', line ignored"]),
        ]
        base = qs.make_base_dir({rel: text for rel, text, _ in cases})
        self.addCleanup(qs.remove_base_dir, base)
        server = self.start(base)
        for rel, _, lines in cases:
            for line in lines:
                logged = "CMyIniFileMem::read " + os.path.join(base, os.path.dirname(rel), line)
                self.assertEqual(server.count(logged), 1, "%s\n%s" % (line, server.log()))
        self.assertEqual(server.count("CMyIniFileMem::read"), sum(len(c[2]) for c in cases), server.log())
        # What the readers took: the unit at 1/0/0, the saved 21,5 as 21.5,
        # and the web app left off.
        values = api_values(api_port, [b"1/0/0=", b"1/2/3="])
        self.assertIn(b"cmd_knx_write:1/0/0=", values)
        self.assertIn(b"cmd_knx_write:1/2/3=21.5", values)
        self.assertEqual(server.count("WEBAPP::open"), 0, server.log())

    def test_a_port_that_is_no_port_number_keeps_its_default_and_is_named(self):
        if not netns.inside(NETNS_MARK):
            self.skipTest("the default ports need a network namespace of the test's own")
        # path relative to the base directory, content, the log line it gives
        cases = [
            ("quorvan.ini", "[Network]\nServerPort=190010\n",
             "quorvan.ini:2: ServerPort is not a port number (1 to 65535), 19001 taken"),
            ("config_default/quorvan_api.ini", "[Global]\nm_use_it=1\nm_port=180010\nm_peers=127.0.0.1\n",
             "quorvan_api.ini:3: m_port is not a port number (1 to 65535), 18001 taken"),
            ("config_default/quorvan_network.ini", "[Network]\nPortBroadcast=\n",
             "quorvan_network.ini:2: PortBroadcast is not a port number (1 to 65535), 16001 taken"),
            ("config_default/quorvan_webapp.ini", "[Global]\nm_use_it=0\nm_port=-1\n",
             "quorvan_webapp.ini:3: m_port is not a port number (1 to 65535), 17001 taken"),
        ]
        files = {rel: text for rel, text, _ in cases}
        files["config_default/quorvan_eib_units.ini"] = "[lamp]\nEis_Typ=1\nAddr_Write=1:1:1\n"
        base = qs.make_base_dir(files)
        self.addCleanup(qs.remove_base_dir, base)
        server = self.start(base)
        for rel, _, line in cases:
            logged = "CMyIniFileMem::read " + os.path.join(base, os.path.dirname(rel), line)
            self.assertEqual(server.count(logged), 1, "%s\n%s" % (line, server.log()))
        self.assertEqual(server.count("CMyIniFileMem::read"), len(cases), server.log())
        # Not 58938 and 48938, as the values wrapped: the defaults listen.
        self.assertTrue(server.wait_for("NETWORK_SVR::listening on 0.0.0.0:19001 ", 20), server.log())
        self.assertIn(b"cmd_knx_write:1/1/1=", api_values(18001, [b"1/1/1="]))

    def test_a_misspelt_key_is_named_and_what_it_leaves_open_too(self):
        ws_port, port = qs.free_port(), qs.free_port()
        files = {
            "quorvan.ini": "[Network]\nServerPrt=1\n",
            "config_default/quorvan_network.ini": "[Network]\nPW_Server=pw\n",
            "config_default/quorvan_webapp.ini":
                "[Global]\r\nm_use_it=1\r\nm_port=%d\r\nm_str_passwd=root-pw\r\n"
                "[unit_0]\r\nuse_it=0\r\nm_str_username=anna\r\nm_str_pasword=secret\r\n"
                "[unit_1]\r\nuse_it=0\r\nm_str_username=ben\r\nm_str_passwd=ben-pw\r\n" % ws_port,
        }
        base = qs.make_base_dir(files)
        self.addCleanup(qs.remove_base_dir, base)
        server = self.start(base, ["-port", str(port)])
        conf = os.path.join(base, "config_default")
        for line in ("CMyIniFileMem::read %s/quorvan.ini:2: ServerPrt is not a key of [Network], ignored" % base,
                     "CMyIniFileMem::read %s/quorvan_webapp.ini:8: m_str_pasword is not a key of [unit_0], ignored"
                     % conf,
                     "WEBAPP::warning - user anna (unit_0) has no password: every app may log in as anna"):
            self.assertTrue(server.wait_for(line, 20), "%s\n%s" % (line, server.log()))
        self.assertEqual(server.count("CMyIniFileMem::read"), 2, server.log())
        self.assertEqual(server.count("has no password"), 1, server.log())

    def test_a_missing_main_file_and_configuration_directory_are_said_once(self):
        base = qs.make_base_dir()
        self.addCleanup(qs.remove_base_dir, base)
        conf = os.path.join(base, "config_default")
        os.rmdir(conf)
        server = self.start(base, ["-port", str(qs.free_port())])
        self.assertEqual(server.count("CSettings::Read_Main - no quorvan.ini in %s/" % base), 1, server.log())
        self.assertEqual(server.count("CSettings::Read_All - no configuration directory %s/ "
                                      "(No such file or directory)" % conf), 1, server.log())
        # What fails to be written there says why. The unit file is missing
        # too: the server runs without units, and the stop, which has no
        # unit values to keep, writes none over the values file it could not
        # read (the next reading of a unit file takes that one's values).
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(60), 0, server.tail())
        self.assertTrue(server.count("quorvan_debit_values.ini is not written, it keeps the values for the next reading"),
                        server.log())
        # Each once, although the time switches save their state at every
        # load and close and the logger opens its database for every step.
        reason = ": No such file or directory"
        saved = "CMyIniFileMem::error save file: %s/quorvan_timer_state.ini%s" % (conf, reason)
        self.assertEqual(server.count(saved), 1, server.log())
        self.assertEqual(server.count("LOGD::error open database: %s/quorvan.db: unable to open database file" % conf),
                         1, server.log())

    def test_a_taken_port_is_said_with_the_reason_and_taken_once_free(self):
        ws_port = qs.free_port()
        holder = socket.socket()
        holder.bind(("0.0.0.0", ws_port))
        holder.listen(1)
        base = qs.make_base_dir({"config_default/quorvan_webapp.ini": "[Global]\nm_use_it=1\nm_port=%d\n" % ws_port})
        self.addCleanup(qs.remove_base_dir, base)
        server = self.start(base, ["-port", str(qs.free_port())])
        line = "WEBAPP::error bind to port: %d: Address already in use" % ws_port
        self.assertTrue(server.wait_for(line, 20), server.log())
        holder.close()
        qs.connect_tcp(ws_port).close()
        self.assertEqual(server.count(line), 1, server.log())


if __name__ == "__main__":
    netns.run_in_namespace(NETNS_MARK, lambda: unittest.main(argv=[sys.argv[0]] + REST, verbosity=2))
