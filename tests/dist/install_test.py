"""cmake --install of the build into a staging directory (DESTDIR).

The tree holds the stripped program, the service unit with its first-start
script and install note, and the example base directory. The unit runs the
program in its base directory, stops it with SIGTERM (which runs the
shutdown), restarts it on a failure within a start limit, has no reload and
logs to the journal while the example keeps the log file off; it confines
the server, and systemd-analyze accepts and rates it where that tool is
present. The example starts closed: the first start gives it passwords of
its own, the web app and the text API stay off and to this host. The server
starts and stops under the unit's settings that can be tried without
systemd (file-creation mask, read-only /usr and homes, a private /tmp), in
a network namespace of its own so that the example's fixed ports are free,
and tells the notification socket the unit's Type=notify waits on that it
is ready.
"""
import configparser
import os
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

import msgids
import netns
import quorvan_server as qs
import qvclient

ARGS, REST = qs.parse_args()
NETNS_MARK = "QV_INSTALL_TEST_NETNS"
STATE_DIR = "/var/lib/quorvan4"
SECRET_FILES = ("quorvan_network.ini", "quorvan_webapp.ini")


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


def ini_value(path, section, key):
    """The value as the server reads it: first section, first key; None when absent."""
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f.read().replace("\r", "").split("\n"):
            if line.startswith("["):
                if current == section:
                    return None
                current = line[1:line.rfind("]")] if "]" in line else None
            elif current == section and line.startswith(key + "="):
                return line[len(key) + 1:]
    return None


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
        for rel in ("lib/systemd/system/quorvan4.service", "libexec/quorvan4/first-start",
                    "share/doc/quorvan4/INSTALL.md", "share/doc/quorvan4/copyright",
                    "share/doc/quorvan4/changelog.Debian.gz", "share/man/man8/quorvan4.8.gz",
                    "share/quorvan4/example/quorvan.ini",
                    "share/quorvan4/example/config_default/quorvan_eib_units.ini"):
            self.assertTrue(os.path.isfile(self.path(rel)), rel)
        # Every file of the example opens with what it holds and what to set.
        example = self.path("share/quorvan4/example")
        for root, _, files in os.walk(example):
            for name in files:
                with open(os.path.join(root, name), encoding="utf-8") as f:
                    self.assertTrue(f.readline().startswith("; "), os.path.relpath(os.path.join(root, name), example))

    def manual_page(self):
        """The installed manual page as man shows it, one paragraph a line."""
        page = subprocess.run(["man", "-P", "cat", "-l", self.path("share/man/man8/quorvan4.8.gz")],
                              capture_output=True, text=True, env=dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8"))
        self.assertEqual(page.returncode, 0, page.stderr)
        return re.sub(r".\x08", "", page.stdout)

    def test_the_manual_pages_footer_keeps_the_version_apart_in_80_columns(self):
        page = subprocess.run(["man", "-P", "cat", "-l", self.path("share/man/man8/quorvan4.8.gz")],
                              capture_output=True, text=True, env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        self.assertEqual(page.returncode, 0, page.stderr)
        footer = re.sub(r".\x08", "", page.stdout).rstrip("\n").splitlines()[-1]
        self.assertRegex(footer, r"^quorvan4 \d\.\d{3}-\d{8}\.\d{6}(\.\d+)? {2,}QUORVAN4\(8\)$")

    def section(self, text, name, following):
        return re.sub(r"\s+", " ", text[text.index("\n%s\n" % name):text.index("\n%s\n" % following)])

    def source(self, rel):
        with open(os.path.join(ARGS.source, rel), encoding="utf-8") as f:
            return f.read()

    def test_the_manual_page_describes_every_option_of_the_usage(self):
        r = subprocess.run([self.path("bin/quorvan4"), "-help"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        usage = r.stdout[:r.stdout.index("Each option")]
        options = set(re.findall(r"(?<![\w-])-[a-z][a-z-]*", usage))
        self.assertIn("-first-start", options)
        text = self.manual_page()
        described = text[text.index("\nOPTIONS\n"):text.index("\nSIGNALS\n")]
        # An option's entry begins a line of its own in the OPTIONS section,
        # alone or beside the other name of the option.
        headers = set(re.findall(r"^ {7}(-[a-z][a-z-]*)", described, re.M)) | set(
            re.findall(r"^ {7}-[a-z][a-z-]*, (-[a-z][a-z-]*)", described, re.M))
        self.assertEqual(sorted(options - headers), [], described)
        # The paths of this install, not the package's or placeholders.
        self.assertIn(os.path.join(self.prefix, "share/doc/quorvan4/INSTALL.md"), text)
        self.assertNotIn("@", text)

    def test_the_manual_page_says_what_the_program_does(self):
        text = self.manual_page()
        program = self.path("bin/quorvan4")
        # Two dashes: the page names the options the usage names as taking
        # one only, and the program refuses those with two.
        usage = subprocess.run([program, "-help"], capture_output=True, text=True).stdout
        short = re.search(r"Each option but (.*?) also with two dashes", usage.replace("\n", " "))
        self.assertIsNotNone(short, usage)
        short = set(re.findall(r"-[a-z]+", short.group(1)))
        options = self.section(text, "OPTIONS", "SIGNALS")
        sentence = re.search(r"Each option is accepted with one or two dashes, but for the short (.*?), which take one",
                             options)
        self.assertIsNotNone(sentence, options)
        self.assertEqual(set(re.findall(r"-[a-z]+", sentence.group(1))), short)
        for option in short:
            r = subprocess.run([program, "-" + option], capture_output=True, text=True)
            self.assertEqual(r.returncode, 2, option)
            self.assertIn("unknown option -" + option, r.stderr)
        # The stop's one bound for every line, as the daemons' base has it.
        bound = re.search(r"kStopSendMs = (\d+)000;", self.source("foundation/daemon.h"))
        signals = self.section(text, "SIGNALS", "EXIT STATUS")
        self.assertIn("queued for a bus or a device are sent within one bound of %s seconds" % bound.group(1), signals)
        self.assertNotRegex(signals, r"at most \d+ seconds")
        # The journal: every priority the log gives, on standard output and
        # standard error; a refused command line on standard error shows it.
        levels = re.findall(r"k([A-Z][a-z]+) = (\d)", self.source("foundation/log_priority.h"))
        self.assertGreaterEqual(len(levels), 4)
        environment = self.section(text, "ENVIRONMENT", "FILES")
        self.assertIn("When it names standard output or standard error, each line written there carries its priority",
                      environment)
        named = re.findall(r"<(\d)> (\w+)", environment)
        self.assertEqual([n for n, _ in named], [n for _, n in levels], environment)
        self.assertEqual([w[:4] for _, w in named], [name.lower()[:4] for name, _ in levels], environment)
        # INSTALL.md names the same priorities, as journalctl -p takes them.
        with open(self.path("share/doc/quorvan4/INSTALL.md"), encoding="utf-8") as f:
            guide = re.sub(r"\s+", " ", f.read())
        journal = re.search(r"Every line reaches the journal with its priority, on standard output and standard error "
                            r"alike: (.*?) The program's own text decides", guide)
        self.assertIsNotNone(journal, "INSTALL.md: no paragraph on the journal's priorities")
        syslog = {"3": "err", "4": "warning", "5": "notice", "6": "info"}
        self.assertEqual(re.findall(r"as `(\w+)`", journal.group(1)), [syslog[n] for _, n in levels], journal.group(1))
        read_end, write_end = os.pipe()
        st = os.fstat(write_end)
        env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
        r = subprocess.run([program, "-no-such-option"], stdout=subprocess.DEVNULL, stderr=write_end, env=env)
        os.close(write_end)
        with os.fdopen(read_end, encoding="utf-8") as f:
            refused = f.read()
        self.assertEqual(r.returncode, 2)
        self.assertTrue(refused.startswith("<3>quorvan4: unknown option -no-such-option\n"), refused)
        # FILES names the files of trusted addresses the servers keep.
        files = self.section(text, "FILES", "SEE ALSO")
        trusted = set()
        for rel in ("server/network_svr.cpp", "server/app_servers/webapp_daemon.cpp"):
            trusted |= set(re.findall(r'kTrustFileName\[\] = "([^"]+)"', self.source(rel)))
        self.assertEqual(len(trusted), 2)
        for name in trusted:
            self.assertIn("/var/lib/quorvan4/" + name, files)
        # And the key file of the client protocol, which a configuration
        # transfer never carries, and so does INSTALL.md.
        keys = re.search(r'kCipherKeyFileName\[\] = "([^"]+)"', self.source("foundation/cipher_keys.h"))
        self.assertIsNotNone(keys)
        self.assertIn("/var/lib/quorvan4/" + keys.group(1), files)
        self.assertIn("`%s`" % keys.group(1), guide)
        # An option without its value: skipped with a line, but for those the
        # page names as refused, which the program refuses.
        sentence = re.search(r"without its value the option is skipped with a log line, but for (.*?), which is "
                             r"refused", options)
        self.assertIsNotNone(sentence, options)
        refused = set(re.findall(r"-[a-z-]+", sentence.group(1)))
        valued = set(re.findall(r"(?<![\w-])(-[a-z][a-z-]*) <", usage))
        self.assertIn("-port", valued)
        for option in sorted(valued):
            r = subprocess.run([program, option, "-version"], capture_output=True, text=True)
            if option in refused:
                self.assertEqual(r.returncode, 2, option)
            else:
                self.assertEqual(r.returncode, 0, option)
                self.assertIn("main - %s without a value, skipped" % option, r.stdout)

    def test_the_note_and_the_manual_page_give_the_doors_caps_and_time_outs_of_the_code(self):
        # The table the listeners take their caps and time-outs from.
        header = self.source("foundation/door_limits.h")
        served = re.search(r"kServedRecentlyS = (\d+);", header).group(1)
        rows = {}
        for door, fields in re.findall(r"^ *\{Door::(k\w+),([^}]*)\}", header, re.M):
            rows[door] = [int(served if f.strip() == "kServedRecentlyS" else f) for f in fields.split(",")]
        self.assertEqual(sorted(rows), ["kClientPort", "kModbusSlave", "kTextApi", "kWebApp"])
        with open(self.path("share/doc/quorvan4/INSTALL.md"), encoding="utf-8") as f:
            guide = f.read()
        text = re.sub(r"\s+", " ", self.manual_page())
        names = {"kClientPort": "client port", "kWebApp": "web app", "kTextApi": "text API",
                 "kModbusSlave": "Modbus slave"}
        # The note's table has a door a column, and reads on a board's
        # 80-column terminal.
        table = [l for l in guide.splitlines() if l.startswith("|")]
        self.assertTrue(table)
        self.assertLessEqual(max(len(l) for l in table), 80, "\n".join(table))
        cells = [[c.strip() for c in l.strip("|").split("|")] for l in table]
        self.assertEqual(cells[0][1:], [names[d] for d in rows])
        by_label = {row[0]: row[1:] for row in cells[2:]}
        seconds = lambda v: "%d s" % v if v else "-"
        for column, (door, values) in enumerate(rows.items()):
            conn, host, wait, wait_host, floor, first, silent, login, idle, recent, request, udp = values
            want = {"connections": "%d %s" % (conn, "logged in" if login else "in all"),
                    "from one host": str(host), "not logged in (or served) yet": str(wait),
                    "of them from one host": str(wait_host),
                    "user floor": ("one user" if not floor else str(floor)) if login else "-",
                    "first step within": seconds(first), "silent before log-in": seconds(silent),
                    "log-in within": seconds(login), "closed when silent": seconds(idle),
                    "served recently": seconds(recent), "a request whole within": seconds(request),
                    "senders over UDP": str(udp) if udp else "-"}
            self.assertEqual({label: by_label[label][column] for label in want}, want, door)
            # Its paragraph of the manual page.
            paragraph = text[text.index(names[door] + " ("):]
            paragraph = paragraph[:min(paragraph.index(n + " (") if n + " (" in paragraph else len(paragraph)
                                       for n in [v for k, v in names.items() if k != door] + ["A re-initialisation"])]
            self.assertIn("%d connections" % conn, paragraph)
            self.assertIn("%d from one host" % host, paragraph)
            for value in (first, silent, login, idle, recent, request):
                if value:
                    self.assertIn("%d s" % value, paragraph, door)
            # The Modbus slave counts its idle time from the last request it
            # answered, the other doors from anything heard.
            if idle:
                self.assertIn("Closed after %d s %s." % (
                    idle, "without an answered request" if door == "kModbusSlave" else "silent"), paragraph, door)
            if floor:
                self.assertIn("fewer than %d" % floor, paragraph)
            if udp:
                self.assertIn("%d senders" % udp, paragraph)
        self.assertNotIn("@QV_DOOR_LIMITS", guide + text)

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

    def staged_unit(self):
        """The unit's text with its programs where they lie in the stage."""
        with open(self.path("lib/systemd/system/quorvan4.service"), encoding="utf-8") as f:
            text = f.read()
        for rel in ("bin/quorvan4", "libexec/quorvan4/first-start"):
            text = text.replace("=" + os.path.join(self.prefix, rel), "=" + self.path(rel))
        return text

    def systemd_analyze(self, *args):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        unit_dir = tempfile.mkdtemp(prefix="qv_unit_")
        try:
            qs.write(os.path.join(unit_dir, "quorvan4.service"), self.staged_unit())
            # The manual page the unit names is the one this install put
            # in place.
            return subprocess.run(["systemd-analyze"] + list(args) + [os.path.join(unit_dir, "quorvan4.service")],
                                  capture_output=True, text=True,
                                  env=dict(os.environ, MANPATH=self.path("share/man")))
        finally:
            shutil.rmtree(unit_dir, ignore_errors=True)

    def test_systemd_accepts_the_unit(self):
        r = self.systemd_analyze("verify")
        # It reports parse errors with exit code 0: any word from it is a fault.
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_unit_confines_the_server_and_gives_up_on_a_server_that_cannot_start(self):
        unit = self.unit()
        service = unit["Service"]
        expected = {
            "Type": "notify", "StateDirectory": "quorvan4", "StateDirectoryMode": "0750", "UMask": "0027",
            "ProtectSystem": "true", "ProtectHome": "read-only", "PrivateTmp": "yes",
            "ProtectKernelModules": "yes", "ProtectKernelLogs": "yes", "ProtectControlGroups": "yes",
            "LockPersonality": "yes", "RestrictRealtime": "yes", "RestrictSUIDSGID": "yes",
            "RestrictNamespaces": "yes", "SystemCallArchitectures": "native",
        }
        self.assertEqual({k: service.get(k) for k in expected}, expected)
        # What the server must keep: /etc writable, the clock, the devices,
        # its capabilities and the network.
        for key in ("ProtectClock", "PrivateDevices", "ProtectKernelTunables", "CapabilityBoundingSet",
                    "PrivateNetwork", "ReadOnlyPaths", "InaccessiblePaths", "User", "DynamicUser"):
            self.assertNotIn(key, service)
        self.assertGreater(int(unit["Unit"]["StartLimitBurst"]), 1)
        self.assertGreater(int(unit["Unit"]["StartLimitIntervalSec"]), int(service["RestartSec"]) *
                           int(unit["Unit"]["StartLimitBurst"]))
        self.assertEqual(service["ExecStartPre"].split(),
                         [os.path.join(self.prefix, "libexec/quorvan4/first-start"), STATE_DIR, "initial_password"])

        r = self.systemd_analyze("security", "--offline=true")
        score = re.search(r"Overall exposure level for quorvan4\.service: ([0-9.]+)", r.stdout)
        self.assertIsNotNone(score, r.stdout + r.stderr)
        self.assertLessEqual(float(score.group(1)), 7.2, r.stdout)

    # ------------------------------------------------------------ the example

    def example_base(self, edit=None):
        """The example copied as the install note says (cp -rn), into a base
        directory in the stage; edit(base) may change it before the start."""
        base = tempfile.mkdtemp(prefix="qv_base_", dir=self.stage)
        os.chmod(base, 0o750)
        subprocess.run(["cp", "-rn", self.path("share/quorvan4/example") + "/.", base + "/"], check=True)
        if edit:
            edit(base)
        return base

    def first_start(self, base):
        """ExecStartPre of the unit, on this base directory."""
        argv = self.unit()["Service"]["ExecStartPre"].split()
        argv[0] = self.path(os.path.relpath(argv[0], self.prefix))
        argv = [base if a == STATE_DIR else a for a in argv]
        # The script runs the program where the stage holds it.
        r = subprocess.run(argv, capture_output=True, text=True,
                           env=dict(os.environ, QV_BINARY=self.path("bin/quorvan4")))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def conf(self, base, name):
        return os.path.join(base, "config_default", name)

    def test_first_start_closes_the_example_once(self):
        base = self.example_base()
        # As installed: the web app and the text API off, the password files private.
        self.assertEqual(ini_value(self.conf(base, "quorvan_webapp.ini"), "Global", "m_use_it"), "0")
        self.assertEqual(ini_value(self.conf(base, "quorvan_api.ini"), "Global", "m_use_it"), "0")
        for name in SECRET_FILES:
            self.assertEqual(stat.S_IMODE(os.stat(self.conf(base, name)).st_mode), 0o600, name)

        out = self.first_start(base)
        # The panels and the web app's root get a password each.
        shown = [re.findall(r"%s is (\S+)$" % label, out, re.M)
                 for label in ("the server's password", "the web app's root password")]
        self.assertEqual([len(s) for s in shown], [1, 1], out)
        password, root = shown[0][0], shown[1][0]
        self.assertNotEqual(password, root)
        self.assertGreaterEqual(len(password), 16)
        for name, kept in (("initial_password", password), ("initial_webapp_password", root)):
            secret = os.path.join(base, name)
            with open(secret, encoding="utf-8") as f:
                self.assertEqual(f.read().strip(), kept)
            self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
        self.assertEqual(ini_value(self.conf(base, "quorvan_network.ini"), "Network", "PW_Server"), password)
        self.assertEqual(ini_value(self.conf(base, "quorvan_webapp.ini"), "Global", "m_str_passwd"), root)
        for name in SECRET_FILES:
            self.assertEqual(stat.S_IMODE(os.stat(self.conf(base, name)).st_mode), 0o600, name)

        # Never shown again; a key emptied later gets the kept password back.
        qs.write(self.conf(base, "quorvan_network.ini"), "[Network]\nPW_Server=\n")
        again = self.first_start(base)
        self.assertNotIn(password, again)
        self.assertEqual(ini_value(self.conf(base, "quorvan_network.ini"), "Network", "PW_Server"), password)

    def test_first_start_keeps_what_the_installer_set(self):
        def edit(base):
            qs.write(self.conf(base, "quorvan_network.ini"), "[Network]\nPW_Server=own secret\n")
            qs.write(self.conf(base, "quorvan_webapp.ini"), "[Global]\nm_use_it=0\nm_str_passwd=app secret\n")
            qs.write(self.conf(base, "quorvan_api.ini"), "[Global]\nm_use_it=1\nm_peers=10.1.2.3\n")
        base = self.example_base(edit)
        out = self.first_start(base)
        self.assertNotIn("password is", out)
        self.assertFalse(os.path.exists(os.path.join(base, "initial_password")))
        self.assertEqual(ini_value(self.conf(base, "quorvan_network.ini"), "Network", "PW_Server"), "own secret")
        self.assertEqual(ini_value(self.conf(base, "quorvan_webapp.ini"), "Global", "m_str_passwd"), "app secret")
        self.assertEqual(ini_value(self.conf(base, "quorvan_api.ini"), "Global", "m_peers"), "10.1.2.3")

    def unit_sandbox(self, base):
        """The command that runs the staged program as the unit would, with
        the settings that can be tried without systemd: the working
        directory, the file-creation mask, ProtectSystem=true (/usr, /boot
        read-only), ProtectHome=read-only and PrivateTmp=yes, in a mount
        namespace of its own. The shell execs the program, so a signal sent
        to the process reaches the server."""
        service = self.unit()["Service"]
        self.assertEqual((service["ProtectSystem"], service["ProtectHome"], service["PrivateTmp"]),
                         ("true", "read-only", "yes"))
        # On the board the base directory is /var/lib/quorvan4, which none of
        # these hide. Here the stage (program and base directory) lies where
        # the checkout does, which may be below /tmp or a home: it is held on
        # a spare mount point while they are hidden, then put back in place,
        # writable, as the state directory would be.
        stage = shlex.quote(self.stage)
        hold = next(d for d in ("/mnt", "/srv", "/opt", "/media")
                    if os.path.isdir(d) and not (self.stage + "/").startswith(d + "/"))
        steps = ["mount --make-rprivate /", "mount --bind %s %s" % (stage, hold)]
        for d in ("/usr", "/boot", "/efi", "/home", "/root", "/run/user"):
            if os.path.isdir(d):
                steps.append("mount --bind %s %s && mount -o remount,bind,ro %s" % (d, d, d))
        steps += ["mount -t tmpfs tmpfs /tmp", "mount -t tmpfs tmpfs /var/tmp",
                  "mkdir -p %s" % stage, "mount --bind %s %s" % (hold, stage), "umount %s" % hold]
        script = "%s || exit 97; umask %s; cd \"$1\" && shift && exec \"$@\"" % (
            " && ".join(steps), service["UMask"])
        program = self.path(os.path.relpath(service["ExecStart"].split()[0], self.prefix))
        return ["-m", "sh", "-c", script, "sh", base, program]

    def test_server_starts_closed_and_stops_under_the_unit(self):
        if not netns.inside(NETNS_MARK):
            self.skipTest("needs a network namespace of its own (root, unshare, ip)")
        if subprocess.call(["unshare", "-m", "true"]) != 0:
            self.skipTest("no mount namespace here")
        base = self.example_base()
        password = re.search(r"the server's password is (\S+)$", self.first_start(base), re.M).group(1)
        before = set(self.tree(base))
        # The unit is Type=notify: the server says when it is ready.
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(notify.close)
        notify.bind(os.path.join(self.stage, "notify"))
        notify.settimeout(60)
        env = dict(os.environ, NOTIFY_SOCKET=os.path.join(self.stage, "notify"))
        server = qs.QuorvanServer("unshare", base, self.unit_sandbox(base), env=env).start()
        self.addCleanup(server.stop)
        server.wait_ready(port=19001)
        self.assertEqual(notify.recv(64), b"READY=1", server.tail())
        log = server.log()
        for door in ("PW_Server is empty", "WEBAPP::", "API::"):
            self.assertNotIn(door, log)
        c = qvclient.connect(19001)
        self.addCleanup(c.close)
        self.assertEqual(c.check_password(""), msgids.CheckPassword_Error)
        self.assertEqual(c.check_password(password), msgids.CheckPassword_Ok)
        c.close()
        # The unit stops the server with SIGTERM: an orderly shutdown.
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(90), 0, server.tail())

        # With the unit's file-creation mask nothing the server writes is
        # readable by others, and the password files stay its own.
        created = {p: m for p, m in self.tree(base).items() if p not in before}
        self.assertTrue(created, "the server wrote no new file")
        for path, mode in created.items():
            self.assertEqual(mode & 0o027, 0, "%s: %o" % (path, mode))
        for name in SECRET_FILES + ("quorvan_keys.ini",):
            for path in (self.conf(base, name), os.path.join(base, name)):
                if os.path.exists(path):
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)

    @staticmethod
    def tree(base):
        modes = {}
        for root, dirs, files in os.walk(base):
            for name in dirs + files:
                path = os.path.join(root, name)
                modes[os.path.relpath(path, base)] = stat.S_IMODE(os.lstat(path).st_mode)
        return modes


if __name__ == "__main__":
    netns.run_in_namespace(NETNS_MARK, lambda: unittest.main(argv=[sys.argv[0]] + REST, verbosity=2))
