"""End-to-end: the first start (dist/first-start.sh, which runs the
program's -first-start) on files as installers bring them: saved with CR LF
by an editor on a PC, a section header with blanks or a comment after it,
no files at all. Then the server runs on them: the empty password is
refused and the shown one taken, over the client protocol and by the web
app's user root, whose password is a second one of its own. A door the
first start cannot close fails it.
"""
import asyncio
import json
import os
import re
import stat
import subprocess
import sys
import unittest

import websockets

import msgids
import quorvan_server as qs
import qvclient

ARGS, REST = qs.parse_args()
SCRIPT = os.path.join(ARGS.source, "dist", "first-start.sh")

# (what, the files with {ws} for the web app's port, the configuration
# directory they name). The web app is on in each, with its root password
# empty or missing.
CASES = [
    ("CR LF files", {
        "quorvan.ini": "[Global]\r\nPathConfig=conf/\r\n",
        "conf/quorvan_network.ini": "[Network]\r\nCryptoMode=0\r\nPW_Server=\r\n",
        "conf/quorvan_webapp.ini": "[Global]\r\nm_use_it=1\r\nm_port={ws}\r\nm_str_passwd=\r\n",
    }, "conf"),
    ("blanks after a header", {
        "config_default/quorvan_network.ini": "[Network]  \nPW_Server=\n",
        "config_default/quorvan_webapp.ini": "[Global] \t\nm_use_it=1\nm_port={ws}\n",
    }, "config_default"),
    ("a comment after a header", {
        "config_default/quorvan_network.ini": "; the network\n[Network] ; set on site\nBroadcastSend=0\n",
        "config_default/quorvan_webapp.ini": "[Global] ; the app server\r\nm_port={ws}\r\nm_use_it=1\r\n",
    }, "config_default"),
    ("no network file", {
        "config_default/quorvan_webapp.ini": "[Global]\nm_use_it=1\nm_port={ws}\n",
    }, "config_default"),
    # Blanks, tabs and empty quotes are no password: the reader keeps them,
    # and a client that sends the same text would get in.
    ("a blank and a tab", {
        "config_default/quorvan_network.ini": "[Network]\nPW_Server= \n",
        "config_default/quorvan_webapp.ini": "[Global]\nm_use_it=1\nm_port={ws}\nm_str_passwd=\t\n",
    }, "config_default"),
    ("empty quotes, CR LF", {
        "config_default/quorvan_network.ini": '[Network]\r\nPW_Server=""\r\n',
        "config_default/quorvan_webapp.ini": "[Global]\r\nm_use_it=1\r\nm_port={ws}\r\nm_str_passwd=''\r\n",
    }, "config_default"),
    ("quotes among blanks and tabs", {
        "config_default/quorvan_network.ini": '[Network]\nPW_Server= "" \t\n',
        "config_default/quorvan_webapp.ini": "[Global]\nm_use_it=1\nm_port={ws}\nm_str_passwd= \t \n",
    }, "config_default"),
]
# Texts a stranger would try where a password is blank: none of them logs in.
BLANKS = ["", " ", "\t", '""']


def first_start(base):
    """The service unit's first start on the base directory."""
    return subprocess.run(["sh", SCRIPT, base, "initial_password"], env=dict(os.environ, QV_BINARY=ARGS.binary),
                          capture_output=True, text=True)


def shown(out, label):
    return re.findall(r"^quorvan4: %s is (\S+)$" % re.escape(label), out, re.M)


async def web_results(port, passwords):
    """The web app's answers to root's log-in with each password, in turn."""
    qs.connect_tcp(port).close()  # the listener may open after the start-up line
    async with websockets.connect("ws://127.0.0.1:%d/" % port, ping_interval=None, close_timeout=1) as ws:
        await ws.recv()
        results = []
        for pw in passwords:
            await ws.send(json.dumps({"cmd": "cmd_request_auth", "user": "root", "passwd": pw}))
            results.append(json.loads(await ws.recv())["value"])
        return results


class FirstStart(unittest.TestCase):
    def test_the_first_start_closes_what_the_server_reads(self):
        for what, files, conf in CASES:
            with self.subTest(what):
                ws_port, port = qs.free_port(), qs.free_port()
                base = qs.make_base_dir({rel: text.format(ws=ws_port) for rel, text in files.items()})
                self.addCleanup(qs.remove_base_dir, base)
                r = first_start(base)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                panels, = shown(r.stdout, "the server's password")
                root, = shown(r.stdout, "the web app's root password")
                self.assertNotEqual(panels, root)
                for name, password in (("initial_password", panels), ("initial_webapp_password", root)):
                    path = os.path.join(base, name)
                    with open(path) as f:
                        self.assertEqual(f.read(), password + "\n")
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                for name in ("quorvan_network.ini", "quorvan_webapp.ini"):
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(base, conf, name)).st_mode), 0o600)

                server = qs.start_server(ARGS.binary, base, ["-port", str(port)], port=port)
                self.addCleanup(server.stop)
                self.assertEqual(server.count("PW_Server is empty"), 0, server.log())
                self.assertEqual(server.count("user root has no password"), 0, server.log())
                c = qvclient.connect(port)
                self.addCleanup(c.close)
                for blank in BLANKS:
                    self.assertEqual(c.check_password(blank), msgids.CheckPassword_Error, repr(blank))
                self.assertEqual(c.check_password(panels), msgids.CheckPassword_Ok)
                self.assertEqual(asyncio.run(web_results(ws_port, BLANKS[:2] + BLANKS[3:] + [panels, root])),
                                 ["false"] * 4 + ["true"])
                server.stop()

                # Later starts show nothing; a key emptied or blanked again
                # gets its kept password back.
                for emptied in ("", " \t"):
                    qs.write(os.path.join(base, conf, "quorvan_network.ini"), "[Network]\r\nPW_Server=%s\r\n" % emptied)
                    r = first_start(base)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertNotIn(panels, r.stdout)
                    self.assertNotIn(root, r.stdout)
                    self.assertEqual(len(re.findall(r"password is kept in ", r.stdout)), 2, r.stdout)
                    with open(os.path.join(base, conf, "quorvan_network.ini"), newline="") as f:
                        self.assertEqual(f.read(), "[Network]\r\nPW_Server=%s\r\n" % panels)

    def test_the_start_names_a_blank_password_as_an_empty_one(self):
        # A server started without the first start on blank passwords says
        # so, as it says so of empty ones.
        ws_port, port = qs.free_port(), qs.free_port()
        base = qs.make_base_dir({
            "config_default/quorvan_network.ini": "[Network]\nPW_Server=\t \n",
            "config_default/quorvan_webapp.ini": '[Global]\nm_use_it=1\nm_port=%d\nm_str_passwd=""\n'
                                                 "[unit_0]\nuse_it=1\nm_str_username=tom\nm_str_passwd= \nm_str_pages=1\n"
                                                 % ws_port,
        })
        self.addCleanup(qs.remove_base_dir, base)
        server = qs.start_server(ARGS.binary, base, ["-port", str(port)], port=port)
        self.addCleanup(server.stop)
        for line in ("NETWORK_SVR::start - PW_Server is empty: it holds only blanks, tabs or quotes",
                     "WEBAPP::warning - user root has no password: it holds only blanks, tabs or quotes",
                     "WEBAPP::warning - user tom (unit_0) has no password"):
            self.assertTrue(server.wait_for(line, 30), server.log())

    def test_keys_the_installer_set_are_kept(self):
        network = "; set on site\n[Network]\nPW_Server=own secret\n"
        webapp = "[Global]\nm_use_it=0\nm_str_passwd=app secret\n"
        base = qs.make_base_dir({"config_default/quorvan_network.ini": network,
                                 "config_default/quorvan_webapp.ini": webapp})
        self.addCleanup(qs.remove_base_dir, base)
        r = first_start(base)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("quorvan4:", r.stdout)
        for name, text in (("quorvan_network.ini", network), ("quorvan_webapp.ini", webapp)):
            with open(os.path.join(base, "config_default", name)) as f:
                self.assertEqual(f.read(), text)
        self.assertEqual(sorted(os.listdir(base)), ["config_default"])

    def test_a_door_that_cannot_be_closed_fails_the_start(self):
        base = qs.make_base_dir()
        self.addCleanup(qs.remove_base_dir, base)
        os.mkdir(os.path.join(base, "config_default", "quorvan_network.ini"))
        r = first_start(base)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("quorvan4: first start - cannot read %s/config_default/quorvan_network.ini" % base, r.stderr)

    def test_the_script_and_the_program_refuse_what_they_do_not_know(self):
        base = qs.make_base_dir()
        self.addCleanup(qs.remove_base_dir, base)
        for args, message in (([], "usage: first-start"),
                              (["initial_password", "initial_webapp_password", "-confg", "x"],
                               "quorvan4: unknown option -confg")):
            r = subprocess.run(["sh", SCRIPT, base] + args, env=dict(os.environ, QV_BINARY=ARGS.binary),
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            self.assertIn(message, r.stderr)
        self.assertEqual(os.listdir(base), ["config_default"])

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
