"""The message ids of the Python tests (tests/support/msgids.py) are the
server's: the same names with the same numbers, none missing, none extra.
The server's side comes from message_table_dump (--dump), which prints its
table.
"""
import argparse
import subprocess
import sys
import unittest

import msgids
import quorvan_server as qs

ARGS, REST = qs.parse_args()
_dump = argparse.ArgumentParser(add_help=False)
_dump.add_argument("--dump", required=True)
DUMP, REST = _dump.parse_known_args(REST)


class MessageIds(unittest.TestCase):
    def test_python_ids_match_the_server_table(self):
        out = subprocess.run([DUMP.dump], check=True, capture_output=True, text=True, timeout=60).stdout
        server = {}
        for line in out.splitlines():
            typ, name = line.split()
            server[name] = int(typ)
        ours = {name: value for name, value in vars(msgids).items()
                if not name.startswith("_") and isinstance(value, int)}
        self.assertGreater(len(server), 0)
        self.assertEqual(sorted(set(server) - set(ours)), [], "missing in msgids.py")
        self.assertEqual(sorted(set(ours) - set(server)), [], "not in the server's table")
        self.assertEqual({name: ours[name] for name in server}, server)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
