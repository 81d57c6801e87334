"""End-to-end: the real quorvan4 in a temporary base directory.

Start-up and "sysinfo.ini" and the line naming the release, the
start-up's lines for the listeners and a missing locale, the release and
build date of -version, a command line with a typo that starts nothing, a clean
debug shutdown on SIGINT, SIGINT logged and ignored without debug mode, a
changed module file that restarts only its
module, and a changed unit file that re-initialises the server. The INI
change check runs every 8 s, so the reload cases wait for it with a
deadline instead of sleeping.
"""
import os
import signal
import subprocess
import sys
import time
import unittest

import quorvan_server as qs

ARGS, REST = qs.parse_args()
RELEASE = r"5\.308" if qs.release_level(ARGS.build) == 5308 else r"5\.403"
UNITS = "[Light]\nEis_Typ=1\nAddr_Write=1:1:1\n\n[Setpoint]\nEis_Typ=5\nAddr_Write=16:0:1\n"


class ServerRun(unittest.TestCase):
    def setUp(self):
        self.base = qs.make_base_dir({"config_default/quorvan_eib_units.ini": UNITS})
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        qs.remove_base_dir(self.base)

    def start(self, *args):
        self.server = qs.start_server(ARGS.binary, self.base, args)
        return self.server

    def config(self, name):
        return os.path.join(self.base, "config_default", name)

    def test_sysinfo_at_the_release_level(self):
        qs.write(os.path.join(self.base, "quorvan.ini"), "[Global]\nFake_Version=9.9\n")
        self.start("-d")
        with open(os.path.join(self.base, "sysinfo.ini"), encoding="utf-8") as f:
            text = f.read()
        if qs.release_level(ARGS.build) == 5308:
            self.assertEqual(text, "[Global]\nVersion=5.308\nBuild=07.03.2015\n\n")
        else:
            self.assertEqual(text, "[Global]\nVersion_Real=5.403\nVersion=9.9\nBuild=--.--.--\nFake_Version=9.9\n\n")
        # The start-up names the release it runs, whatever a fake version says.
        started = [line for line in self.server.output() if "main - quorvan4 " in line]
        self.assertEqual(len(started), 1, self.server.log())
        self.assertRegex(started[0], r": main - quorvan4 %s, built \d{4}-\d\d-\d\d, starts$" % RELEASE)

    def test_a_typo_on_the_command_line_starts_no_server(self):
        version = subprocess.run([ARGS.binary, "--version"], cwd=self.base, capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^quorvan4 %s, built \d{4}-\d\d-\d\d\n\Z" % RELEASE)
        for args, status, text in ((["--help"], 0, "usage: quorvan4"), (["-h"], 0, "usage: quorvan4"),
                                   (["--hlep"], 2, "quorvan4: unknown option --hlep\nusage: quorvan4"),
                                   (["-d", "-port", "19001", "x"], 2, "quorvan4: unknown argument x\n"),
                                   # A number that is not one: no server on port 19 after 2 ms.
                                   (["-port", "19OO1", "-startdelay", "2s"], 2,
                                    "quorvan4: -port 19OO1 is not a port number (decimal digits, 0 to 65535)\n"
                                    "usage: quorvan4"),
                                   (["-port", "19001", "-startdelay", "2s"], 2,
                                    "quorvan4: -startdelay 2s is not a number of milliseconds"),
                                   (["-port", "65536"], 2, "quorvan4: -port 65536 is not a port number"),
                                   (["-first-start", "pw"], 2, "quorvan4: -first-start needs the names of")):
            r = subprocess.run([ARGS.binary] + args, cwd=self.base, capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, status, args)
            self.assertIn(text, r.stdout if status == 0 else r.stderr)
            self.assertEqual(sorted(os.listdir(self.base)), ["config_default"], args)

    def test_debug_mode_sigint_shuts_down_cleanly(self):
        server = self.start("-debug")
        server.signal(signal.SIGINT)
        self.assertEqual(server.wait_exit(30), 0, "\n".join(server.output()))
        out = server.output()
        self.assertTrue(any("Signal: 2" in line for line in out))
        # Every open daemon was closed, after the signal.
        self.assertEqual(server.count("LOGD::close"), 1, server.log())
        self.assertEqual(server.count("SCRIPT::close"), 1, server.log())

    def test_sigint_without_debug_is_logged_and_ignored(self):
        server = self.start()
        # Two, one after the other (a second one sent while the first is
        # still pending would merge with it).
        server.signal(signal.SIGINT)
        self.assertTrue(server.wait_for("Signal: 2", 10))
        server.signal(signal.SIGINT)
        self.assertTrue(server.wait_for("Signal: 2", 10, times=2))
        self.assertIsNone(server.wait_exit(1), "the server must keep running")
        self.assertEqual(server.count("LOGD::close"), 0)
        # Said once, with the way to stop it.
        told = [line for line in server.output() if "SIGINT is ignored without -debug" in line]
        self.assertEqual(len(told), 1, server.log())
        self.assertIn("kill %d" % server.proc.pid, told[0])

    def test_start_up_names_every_listener_and_the_locale_in_use(self):
        client, app, api = qs.free_port(), qs.free_port(), qs.free_port()
        qs.write(os.path.join(self.base, "quorvan.ini"), "[Global]\nLocale=xx_XX.nowhere\n")
        qs.write(self.config("quorvan_webapp.ini"),
                 "[Global]\nm_use_it=1\nm_port=%d\nm_str_passwd=app secret\n" % app)
        qs.write(self.config("quorvan_api.ini"), "[Global]\nm_use_it=1\nm_port=%d\n" % api)
        server = self.start("-d", "-port", str(client))
        for line in ("NETWORK_SVR::listening on 0.0.0.0:%d (TCP: panels and configuration tools)" % client,
                     "WEBAPP::listening on 0.0.0.0:%d (TCP: websocket of the phone and web apps)" % app,
                     "API::listening on 0.0.0.0:%d (TCP: text API)" % api):
            self.assertTrue(server.wait_for(line, 20), line + "\n" + server.log())
        self.assertEqual(server.count("locale not available: xx_XX.nowhere; texts and dates use the locale C "
                                      "instead (generate xx_XX.nowhere with locale-gen)"), 1, server.log())

    def test_changed_files_restart_their_module_or_everything(self):
        qs.write(self.config("quorvan_logging.ini"), "[Global]\n")
        server = self.start("-d")
        self.assertEqual(server.count("CLOCKD::open"), 1)

        # A module file: only its daemon is closed and opened again.
        qs.touch_later(self.config("quorvan_logging.ini"), 10)
        self.assertTrue(server.wait_for("quorvan_logging.ini changed, reloading...", 20))
        self.assertTrue(server.wait_for("LOGD::open", 5, times=2))
        self.assertEqual(server.count("CLOCKD::open"), 1)
        self.assertEqual(server.count("LOGIC_GUI::open"), 1)

        # The unit file: the whole server is re-initialised 5 s later.
        qs.touch_later(self.config("quorvan_eib_units.ini"), 20)
        self.assertTrue(server.wait_for("quorvan_eib_units.ini changed, reloading...", 20))
        self.assertTrue(server.wait_for("SCRIPT::open", 15, times=2), "\n".join(server.output()))
        for daemon in ("CLOCKD", "LOGIC_GUI", "SCENED"):
            self.assertEqual(server.count(daemon + "::open"), 2, daemon)
        self.assertEqual(server.count("CSettings::Read_Eib_Units, size: 2"), 2)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
