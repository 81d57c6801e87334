"""cmake --install of the build into a staging directory (DESTDIR).

The tree holds the stripped program, the service unit with its install note
and the example base directory. The unit runs the program in its base
directory, stops it with SIGTERM (which runs the shutdown), restarts it on a
failure, has no reload and logs to the journal while the example keeps the
log file off; systemd-analyze accepts it where that tool is present.
"""
import configparser
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import quorvan_server as qs

ARGS, REST = qs.parse_args()


def cache_value(name):
    with open(os.path.join(ARGS.build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.strip().split("=", 1)[1]
    return ""


def read_ini(path):
    parser = configparser.ConfigParser(strict=False, interpolation=None, comment_prefixes=(";", "#"))
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = tempfile.mkdtemp(prefix="qv_install_")
        env = dict(os.environ, DESTDIR=cls.stage)
        cls.result = subprocess.run(["cmake", "--install", ARGS.build], env=env, capture_output=True, text=True)
        cls.prefix = cache_value("CMAKE_INSTALL_PREFIX") or "/usr/local"
        cls.root = cls.stage + cls.prefix

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.stage, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.result.returncode, 0, self.result.stdout + self.result.stderr)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def unit(self):
        return read_ini(self.path("lib/systemd/system/quorvan4.service"))

    def test_tree_holds_the_stripped_program_the_unit_and_the_example(self):
        program = self.path("bin/quorvan4")
        self.assertTrue(os.access(program, os.X_OK))
        sections = subprocess.run(["readelf", "-S", "--wide", program], capture_output=True, text=True,
                                  check=True).stdout
        self.assertNotIn(".symtab", sections)
        self.assertNotIn(".debug_info", sections)
        for rel in ("lib/systemd/system/quorvan4.service", "share/doc/quorvan4/INSTALL.md",
                    "share/quorvan4/example/quorvan.ini", "share/quorvan4/example/config_default/quorvan_eib_units.ini"):
            self.assertTrue(os.path.isfile(self.path(rel)), rel)

    def test_unit_runs_stops_and_restarts_the_server_as_a_service(self):
        service = self.unit()["Service"]
        self.assertEqual(service["ExecStart"].split()[0], os.path.join(self.prefix, "bin/quorvan4"))
        self.assertEqual(service["WorkingDirectory"], "/var/lib/quorvan4")
        self.assertEqual(service["KillSignal"], "SIGTERM")
        self.assertEqual(service["Restart"], "on-failure")
        self.assertNotIn("ExecReload", service)
        # One place for the log: the journal, with the log file off in the example.
        self.assertEqual(service["StandardOutput"], "journal")
        example = read_ini(self.path("share/quorvan4/example/quorvan.ini"))
        self.assertEqual(example["Global"]["LogToFileEnable"], "0")

    def test_systemd_accepts_the_unit(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        # The unit names the program where it will be; here it lies in the stage.
        with open(self.path("lib/systemd/system/quorvan4.service"), encoding="utf-8") as f:
            text = f.read().replace("ExecStart=" + os.path.join(self.prefix, "bin/quorvan4"),
                                    "ExecStart=" + self.path("bin/quorvan4"))
        unit_dir = tempfile.mkdtemp(prefix="qv_unit_")
        try:
            qs.write(os.path.join(unit_dir, "quorvan4.service"), text)
            r = subprocess.run(["systemd-analyze", "verify", os.path.join(unit_dir, "quorvan4.service")],
                               capture_output=True, text=True)
        finally:
            shutil.rmtree(unit_dir, ignore_errors=True)
        # It reports parse errors with exit code 0: any word from it is a fault.
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
