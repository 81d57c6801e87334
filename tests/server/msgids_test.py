"""The ids the Python tests read from the server's headers
(tests/support/msgids.py, tests/support/origin_ids.py) are the ones the
program has compiled in: the same names with the same numbers, none missing,
none extra. The program's side comes from message_table_dump (--dump).
"""
import argparse
import subprocess
import sys
import unittest

import msgids
import origin_ids
import quorvan_server as qs

ARGS, REST = qs.parse_args()
_dump = argparse.ArgumentParser(add_help=False)
_dump.add_argument("--dump", required=True)
DUMP, REST = _dump.parse_known_args(REST)


def module_ids(module):
    return {name: value for name, value in vars(module).items() if not name.startswith("_") and isinstance(value, int)}


class MessageIds(unittest.TestCase):
    def test_python_ids_match_the_compiled_tables(self):
        out = subprocess.run([DUMP.dump], check=True, capture_output=True, text=True, timeout=60).stdout
        compiled = {"message": {}, "unnamed": {}, "origin": {}}
        for line in out.splitlines():
            kind, value, name = line.split()
            compiled[kind][name] = int(value)
        messages = dict(compiled["message"], **compiled["unnamed"])
        for what, server, ours in (("message", messages, module_ids(msgids)),
                                   ("origin", compiled["origin"], module_ids(origin_ids))):
            with self.subTest(what):
                self.assertGreater(len(server), 0)
                self.assertEqual(sorted(set(server) - set(ours)), [], "missing in the Python ids")
                self.assertEqual(sorted(set(ours) - set(server)), [], "not in the compiled table")
                self.assertEqual({name: ours[name] for name in server}, server)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
