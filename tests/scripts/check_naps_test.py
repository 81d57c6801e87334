#!/usr/bin/python3
# The nap check on small trees of its own: a short pause or poll in the
# server or below it is refused with its line, a long one or one on a
# variable passes, and the allow-list lets a named line pass only with its
# reason.
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import quorvan_server as qs

ARGS, REST = qs.parse_args()
CHECK = os.path.join(ARGS.source, "scripts", "check_naps.py")


class CheckNaps(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="qv_naps_")

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def put(self, path, text):
        full = os.path.join(self.top, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def run_check(self):
        r = subprocess.run([sys.executable, CHECK, self.top], capture_output=True, text=True)
        return r.returncode, r.stdout

    def test_short_naps_are_refused_and_long_waits_pass(self):
        cases = [
            ("qv::sleep_ms(10);", True),
            ("Host().Clock().SleepMs(1);", True),
            ("qv::sleep_until_stopped(10, m_reader.StopFlag());", True),
            ("usleep(100000);", True),
            ("std::this_thread::sleep_for(std::chrono::seconds(1));", True),
            ("::poll(&p, 1, 5);", True),
            ("qv::sleep_ms(kPassMs);", True),  # a constant of the file below 100
            ("const int step_ms = qv::kRelease5308 ? 2 : 1; qv::sleep_ms(step_ms);", True),  # a local choice
            ("const int step_ms = qv::kRelease5308 ? 2000 : 1000; qv::sleep_ms(step_ms);", False),
            ("qv::sleep_ms(kLongMs);", False),
            ("qv::sleep_ms(100);", False),
            ("qv::sleep_ms(interval_ms);", False),
            ("::poll(&p, 1, 0);", False),
            ("::poll(&p, 1, -1);", False),
            ("// qv::sleep_ms(1); in a comment", False),
        ]
        for line, refused in cases:
            with self.subTest(line=line):
                self.put("devices/x/x.cpp",
                         "constexpr int kPassMs = 10;\nconstexpr int kLongMs = 10000;\nvoid f() {\n  " + line + "\n}\n")
                rc, out = self.run_check()
                self.assertEqual(rc, 1 if refused else 0, out)
                if refused:
                    self.assertIn("devices/x/x.cpp:4:", out)

    def test_the_allow_list_needs_the_line_and_a_reason(self):
        self.put("bus/y/y.cpp", "void f() {\n  sleep_ms(1);\n}\n")
        self.put("server/z.cpp", "void g() {\n  while (running) sleep_ms(1);\n}\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn("bus/y/y.cpp:2:", out)
        self.assertIn("server/z.cpp:2:", out)
        self.put("scripts/short-naps.allow", "bus/y/y.cpp: sleep_ms(1);  # the device needs the gap\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        self.assertNotIn("bus/y/y.cpp", out)
        self.assertIn("server/z.cpp:2:", out)  # the server keeps the rule as well
        self.put("scripts/short-naps.allow", "bus/y/y.cpp: sleep_ms(1);  # the device needs the gap\n"
                 "server/z.cpp: sleep_ms(1);  # the loop's pace\n")
        self.assertEqual(self.run_check(), (0, "check-naps: OK, no short naps\n"))
        self.put("scripts/short-naps.allow", "bus/y/y.cpp: sleep_ms(1);\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn("short-naps.allow:1", out)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
