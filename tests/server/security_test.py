"""End-to-end: the real quorvan4 attacked as an outsider on the network would.

Nothing but TCP and UDP from the loopback: a spy that never logs in hears
nothing; the published service code logs in nowhere; floods of connections,
large headers and keep-alives cost the server little and never keep a panel
out; guessing passwords is slow; slots of the web app and the text API give
way; the UDP text API serves only its peers; secrets stay private; links
lead nowhere outside the base directory; a runaway query is cut off; values
from clients are checked; the demonstration needs its password.

Attackers connect from 127.0.0.3 and up, the legitimate panel from 127.0.0.2:
on the loopback every 127.x address is a host of its own to the server.
"""
import asyncio
import errno
import hashlib
import itertools
import json
import os
import select
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest

import websockets

import msgids
import quorvan_server as qs
from door_crowd import ConnectFlood
import qvclient as qv

ARGS, REST = qs.parse_args()
PASSWORD = "s3cret-pw"
PUBLISHED_CODE = "40917309"
PANEL = "127.0.0.2"
ATTACKER = "127.0.0.3"
UNITS = "".join("[U%d]\nEis_Typ=5\nAddr_Write=1:2:%d\n\n" % (i, i) for i in range(1, 101))
UNITS += "[Alarm]\nEis_Typ=1\nAddr_Write=2:0:1\n\n[Setpoint]\nEis_Typ=5\nAddr_Write=16:0:1\n"
# Page 1: the alarm switch with a PIN and a time switch; page 2: U1; page 3:
# a room controller, linked to its block where a test gives the logic file.
DIALOG = ("[Control_0]\nUseIt=1\nTyp=1\nName=Alarm\nAndroidPage=1\nEib_Unit_Name=Alarm\nPassword=4711\n\n"
          "[Control_1]\nUseIt=1\nTyp=1\nName=U1\nAndroidPage=2\nEib_Unit_Name=U1\n\n"
          "[Control_2]\nUseIt=1\nTyp=17\nName=Clock\nAndroidPage=1\nParam_Float_0=0\nParam_Float_1=0\n"
          "Password=4711\n\n"
          "[Control_3]\nUseIt=1\nTyp=16\nName=Room\nAndroidPage=3\nParam_Str_0=RR1\n")
# The room controller's block: its operating mode (input 0) and set point
# (output 4) are members of the control; the valve (output 0) and input 9 are not.
ROOM_BLOCK = ("[Control_0]\nUseIt=1\nTyp=14\nName=RR1\nEibUnitIn_0=U10\nEibUnitIn_4=U14\nEibUnitIn_9=U19\n"
              "EibUnitOut_0=U20\nEibUnitOut_4=U24\n")
TIMERS = "[Timer_0]\nUseIt=1\nCaption=Garden\nTime_On_0=07:00:00\nTime_Off_0=08:00:00\n"
LOGGING = "[Global]\nMaxInternalLog=0\n\n[LogChannel_0]\nUseIt=1\nm_eib_unit=U1\nm_aktiv=1\n"
# The throttle's schedule (foundation/login_throttle.h): three free failures,
# then 250 ms doubling per failure.
FREE_FAILURES = 3


def delay_after(failures):
    return 0.0 if failures < FREE_FAILURES else min(0.25 * 2 ** (failures - FREE_FAILURES), 10.0)


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


wait_until = qs.wait_until


# The attacks open thousands of connections. Their local ports come from
# a range below the kernel's ephemeral ports, which free_port() hands out to
# the servers of tests running beside this one: a port held or resting here
# must never keep such a server from binding.
_SOURCE_PORTS = itertools.count()
_SOURCE_PORT_LOW, _SOURCE_PORT_COUNT = 21000, 11000
_source_lock = threading.Lock()


def tcp(port, source=ATTACKER, timeout=10):
    last = None
    for _ in range(50):
        with _source_lock:
            local = _SOURCE_PORT_LOW + next(_SOURCE_PORTS) % _SOURCE_PORT_COUNT
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.settimeout(timeout)
        try:
            s.bind((source, local))
            s.connect(("127.0.0.1", port))
        except OSError as e:
            s.close()
            if e.errno not in (errno.EADDRINUSE, errno.EADDRNOTAVAIL):
                raise
            last = e
            continue
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s
    raise last


def tcp_when_listening(port, source=ATTACKER):
    """A connection once the listener is open: the app servers open theirs
    a moment after they start."""
    s = wait_until(lambda: _try_tcp(port, source))
    if s is None:
        raise AssertionError("no listener on %d" % port)
    return s


def _try_tcp(port, source):
    try:
        return tcp(port, source)
    except OSError:
        return None


def closed_by_server(sock, timeout=10):
    """True when the server ends the connection within the time."""
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except (ConnectionError, OSError):
        return True
    except socket.timeout:
        return False


def closed_now(sock):
    """True when the server has ended the connection (looked at without waiting)."""
    try:
        return sock.recv(65536, socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def thread_names(pid):
    """The names of the process's threads right now."""
    names = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):  # it ended meanwhile
            pass
    return names


class Server(unittest.TestCase):
    """One server per test, with a password, in a fresh base directory."""

    def start(self, files=None, network="", args=(), prepare=None):
        self.base = qs.make_base_dir(dict({
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_dlg_0.ini": DIALOG,
            "config_default/quorvan_timers.ini": TIMERS,
            "config_default/quorvan_network.ini":
                "[Network]\nCryptoMode=0\nPW_Server=%s\nEncryptPassword=1\n%s" % (PASSWORD, network),
        }, **(files or {})))
        self.addCleanup(qs.remove_base_dir, self.base)
        qv.write_key_file(self.base)
        if prepare:
            prepare(self.base)
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-port", str(self.port)] + list(args)).start()
        self.addCleanup(self.server.stop)
        self.assertTrue(self.server.wait_for("thread_sock_writer - enter", 60), self.log())
        self.assertTrue(self.server.wait_for("SCRIPT::open", 60), self.log())
        tcp_when_listening(self.port, PANEL).close()
        return self.server

    def log(self):
        return "\n".join(self.server.output()[-80:])

    def client(self, login=True, source=PANEL):
        c = qv.connect(self.port, source=source)
        self.addCleanup(c.close)
        if login:
            self.assertEqual(c.check_password(PASSWORD), msgids.CheckPassword_Ok)
        return c

    def logs_in_amid(self, flood, times):
        """The panel logs in `times` times as a panel does, the version
        first and the password after it, with strangers of the flood coming
        in between."""
        for _ in range(times):
            c = self.client(login=False)
            c.send(msgids.ReqVersion)
            c.wait_for(msgids.ReqVersion_Ok, 30)
            opened = flood.opened
            self.assertTrue(wait_until(lambda: flood.opened >= opened + 2, 30), self.log())
            self.assertEqual(c.check_password(PASSWORD), msgids.CheckPassword_Ok)
            c.close()

    def alive(self):
        """A panel is still served: answered and logged in. How fast is the
        benchmarks' business; a loaded test host may take its time."""
        c = self.client(login=False)
        c.send(msgids.ReqVersion)
        c.wait_for(msgids.ReqVersion_Ok, 60)
        self.assertEqual(c.check_password(PASSWORD), msgids.CheckPassword_Ok)
        self.assertIsNone(self.server.proc.poll())


class ClientProtocol(Server):
    def test_a_spy_that_never_logs_in_receives_nothing(self):
        self.start()
        spy = self.client(login=False, source=ATTACKER)
        a, b = self.client(), self.client()
        spy.send(msgids.ReqVersion)
        self.assertEqual(spy.recv()[0], 107)
        # Everything the server sends to all or to the others: a routed
        # value, switch echoes and trace lines, a forwarded upload and
        # delete, the value dump after a re-initialisation.
        a.send(msgids.NetVar, qv.netvar((1, 2, 1), 1))
        b.wait_for(msgids.NetVar)
        for typ in (msgids.Trace_Svr_Enable, msgids.Logic_Gui_Dbg_Enable, msgids.Logic_Script_Dbg_Enable):
            a.send(typ)
            b.wait_for(typ)
        b.wait_for(msgids.Trace_Svr_Text)  # a trace line
        a.send(msgids.Transver_File_To_Server,
               qv.text_field("config_default/") + qv.text_field("bg_dlg/pic.png") + b"PNG")
        b.wait_for(msgids.Transver_File_To_Client)
        a.send(msgids.Delete_File, b"bg_dlg/pic.png\0")
        b.wait_for(msgids.Delete_File)
        a.send(msgids.Req_Reinit)
        spy.send(msgids.DummyTGM)  # keep-alives keep it from timing out meanwhile
        b.wait_for(msgids.ReqEibUpdate_Ok, 30)
        for typ in (msgids.Trace_Svr_Disable, msgids.Logic_Gui_Dbg_Disable, msgids.Logic_Script_Dbg_Disable):
            a.send(typ)
            b.wait_for(typ)
        spy.send(msgids.ReqVersion)
        self.assertEqual(spy.recv()[0], 107, "the spy heard something before its answer")
        self.assertTrue(spy.expect_none(msgids.NetVar, 0.3))
        # Logged in, it is a panel like the others.
        self.assertEqual(spy.check_password(PASSWORD), msgids.CheckPassword_Ok)
        a.send(msgids.NetVar, qv.netvar((1, 2, 1), 0))
        spy.wait_for(msgids.NetVar)

    def test_the_published_service_code_logs_in_nowhere(self):
        self.start()
        c = self.client(login=False, source=ATTACKER)
        self.assertEqual(c.check_password(md5(PUBLISHED_CODE)), msgids.CheckPassword_Error)
        self.assertEqual(c.check_password(PUBLISHED_CODE), msgids.CheckPassword_Error)
        c.send(msgids.SVR_CMD, b"touch pwned\0")
        self.assertTrue(self.server.wait_for("before log-in refused", 5))
        self.assertEqual(self.server.count("ServiceCode"), 0)
        self.assertFalse(os.path.exists(os.path.join(self.base, "pwned")))

    def test_pre_login_connections_with_large_headers_cost_little(self):
        self.start()
        time.sleep(1)  # the start-up has settled
        rss_before = self.server.rss_kb()
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for i in range(500):
            try:
                s = tcp(self.port)
            except OSError:
                continue  # refused: fine
            socks.append(s)
            # Half announce an upload of 4 MiB, half stop inside a header.
            hdr = struct.pack("<IIII", 60, 0x3FFFF0, 8562, 0x3FFFF0)
            try:
                s.sendall(hdr if i % 2 == 0 else hdr[:9])
            except OSError:
                pass
        self.assertTrue(self.server.wait_for("bytes before log-in", 10), self.log())
        self.alive()
        grown_mb = (self.server.rss_kb() - rss_before) / 1024
        self.assertLess(grown_mb, 40, "the server grew by %.0f MiB" % grown_mb)
        # Closed at once, given way to the next or timed out: never 500 at a time.
        self.assertTrue(wait_until(lambda: sum(map(closed_now, socks)) >= 480), self.log())

    def test_a_keep_alive_flood_does_not_stop_a_log_in(self):
        self.start()
        stop = threading.Event()
        floods = []

        def flood(sock):
            burst = qv.frame(msgids.DummyTGM) * 4096
            try:
                while not stop.is_set():
                    sock.sendall(burst)
            except OSError:
                pass
        outsider = tcp(self.port)
        insider = self.client()
        for s in (outsider, insider.sock):
            t = threading.Thread(target=flood, args=(s,), daemon=True)
            t.start()
            floods.append(t)
        self.addCleanup(stop.set)
        try:
            time.sleep(1)
            self.alive()
            a, b = self.client(), self.client()
            for v in range(50):
                a.send(msgids.NetVar, qv.netvar((1, 2, 1), v))
            got = [b.wait_for(msgids.NetVar, 10)[10] for _ in range(50)]
            self.assertEqual(got, list(range(50)))
        finally:
            stop.set()
            outsider.close()
        self.assertEqual(self.server.count("on_data_read_server_intern - buffer overflow"), 0)

    def test_a_connect_flood_cuts_off_no_panels_log_in(self):
        # A panel that holds its earlier connection logs in again beside a
        # flood of strangers from 128 addresses that fills every slot of the
        # connections not yet logged in. Before, the panel's address held
        # the most (its logged-in connection counted) and its new connection
        # was the first to go: 0 log-ins of 39.
        self.start()
        earlier = self.client()
        flood = ConnectFlood(lambda source: tcp(self.port, source),
                             ["127.5.%d.%d" % (1 + i // 100, 1 + i % 100) for i in range(128)], 50)
        self.addCleanup(flood.stop)
        self.assertTrue(self.server.wait_for("has not logged in and gives way", 30), self.log())
        self.logs_in_amid(flood, 10)
        flood.stop()
        self.assertEqual(self.server.count("log-in at the server password unfinished"), 0, self.log())
        earlier.send(msgids.ReqVersion)
        earlier.wait_for(msgids.ReqVersion_Ok, 10)

    def test_guessing_is_slow(self):
        self.start()
        # The panel is one in service: it has logged in before, so its
        # address keeps a budget of its own while strangers use up the one
        # of the server's password.
        self.client().close()
        # One guess after the other: seven take at least the delays after
        # the free ones.
        conns = [self.client(login=False, source="127.0.0.4") for _ in range(2)]
        start = time.monotonic()
        for i in range(7):
            self.assertEqual(conns[i // 4].check_password("guess%d" % i, timeout=20), msgids.CheckPassword_Error)
        self.assertGreaterEqual(time.monotonic() - start, sum(delay_after(f) for f in range(7)) - 0.05)
        # 1000 guesses at once from many connections come no faster: in a
        # few seconds only the guesses the schedule allows are answered.
        answers = []
        stop = threading.Event()

        def attacker():
            guess = qv.frame(msgids.CheckPassword, qv.text_field("guess"))
            while not stop.is_set():
                try:
                    s = tcp(self.port, source="127.0.0.5")
                    s.sendall(guess * 5)
                    s.settimeout(0.2)
                    data = b""
                    while not stop.is_set():
                        try:
                            chunk = s.recv(4096)
                        except socket.timeout:
                            continue
                        if not chunk:
                            break
                        data += chunk
                        while len(data) >= 16:
                            answers.append(struct.unpack_from("<I", data)[0])
                            data = data[16:]
                    s.close()
                except OSError:
                    time.sleep(0.05)
        threads = [threading.Thread(target=attacker, daemon=True) for _ in range(10)]
        window = 3.0
        for t in threads:
            t.start()
        start = time.monotonic()
        time.sleep(1.0)
        self.alive()  # the panel's own address is still served
        time.sleep(max(0.0, window - (time.monotonic() - start)))
        stop.set()
        elapsed = time.monotonic() - start
        for t in threads:
            t.join(5)
        allowed, t = 0, 0.0
        while t <= elapsed + 0.5:
            t += delay_after(allowed)
            allowed += 1
        self.assertLessEqual(len(answers), allowed, answers)
        self.assertGreaterEqual(len(answers), FREE_FAILURES)
        self.assertEqual(set(answers), {110})
        self.assertTrue(self.server.wait_for("password checks from 127.0.0.4 are delayed", 10), self.log())

    def test_slot_holders_give_way(self):
        self.start()
        idle = [tcp(self.port) for _ in range(100)]
        idle += [tcp(self.port, source=PANEL) for _ in range(30)]
        self.addCleanup(lambda: [s.close() for s in idle])
        self.alive()
        # A connection that never logs in is closed within seconds.
        s = tcp(self.port, source="127.0.0.6")
        self.addCleanup(s.close)
        self.assertTrue(closed_by_server(s, 20))
        self.assertTrue(self.server.wait_for("no log-in from 127.0.0.", 5))

    def test_a_full_descriptor_table_is_waited_out(self):
        ws_port = qs.free_port()
        self.start(files={"config_default/quorvan_webapp.ini": "[Global]\nm_use_it=1\nm_port=%d\n" % ws_port})
        tcp_when_listening(ws_port, PANEL).close()
        pid = self.server.proc.pid
        # The probe's serve thread is gone before the table is filled: in a
        # sanitizer build, the end of a thread checks the type of its start
        # object, and the first such check of a kind borrows two descriptors
        # (a pipe) to look at memory, which a full table does not have.
        self.assertTrue(self.server.wait_for("WEBAPP::connection closed", 10), self.log())
        self.assertTrue(qs.wait_until(lambda: "WEBAPP client" not in thread_names(pid), 10), self.log())
        fds = lambda: len(os.listdir("/proc/%d/fd" % pid))
        panels = [self.client()]
        # The logger opens its database while it starts and answers clients
        # only after that: once it has answered, no start-up work takes or
        # frees descriptors while the table is counted and filled.
        panels[0].send(msgids.ReqLogInfo)
        panels[0].wait_for(msgids.ReqLogInfo_Ok, 20)
        limit = fds() + 2
        subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%d" % (limit, limit)], check=True)
        # Connections until the table is full (descriptors of the probe
        # connections above may still be on their way out): the next one
        # waits in the backlog, and the accept loop waits too instead of
        # spinning on it.
        waiting = None
        for _ in range(10):
            c = tcp(self.port, source=PANEL)
            self.addCleanup(c.close)
            # An accepted connection answers; one left in the backlog does not.
            c.sendall(qv.frame(msgids.ReqVersion))
            qs.wait_until(lambda: select.select([c], [], [], 0)[0] or
                          self.server.count("NETWORK_SVR::accept failed: 24") > 0, 10)
            if self.server.count("NETWORK_SVR::accept failed: 24") > 0:
                waiting = c
                break
            c.sendall(qv.frame(qv.msgids.CheckPassword, qv.text_field(PASSWORD)))  # stays past the idle time-out
            panels.append(c)
        self.assertIsNotNone(waiting, self.log())
        self.assertGreaterEqual(len(panels), 2, self.log())
        waiting_app = tcp(ws_port, source=PANEL)
        self.addCleanup(waiting_app.close)
        self.assertTrue(self.server.wait_for("WEBAPP::accept failed: 24", 10), self.log())
        hz = os.sysconf("SC_CLK_TCK")

        def cpu():
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / hz
        before, start = cpu(), time.monotonic()
        time.sleep(2)
        share = (cpu() - before) / (time.monotonic() - start)
        self.assertLess(share, 0.3, "the server spun at %.0f%% of a core" % (share * 100))
        # Descriptors freed, the waiting connections are taken and answer
        # the request they sent meanwhile.
        for c in panels[1:]:
            c.close()
        waiting.settimeout(15)
        self.assertEqual(struct.unpack_from("<I", waiting.recv(16))[0], 107)

    def test_uploaded_secrets_are_private(self):
        self.start()
        a = self.client()
        conf = os.path.join(self.base, "config_default")
        for name in ("quorvan_user_logon.ini", "quorvan_users.ini", "quorvan_webapp.ini", "quorvan_mail.ini",
                     "quorvan_network.ini", "quorvan_dlg_7.ini"):
            a.send(msgids.Transver_File_To_Server, qv.text_field("config_default/") + qv.text_field(name) +
                   b"[Network]\nPW_Server=%s\n" % PASSWORD.encode())
            a.wait_for(msgids.Transver_File_To_Server_Ok)
            mode = stat.S_IMODE(os.stat(os.path.join(conf, name)).st_mode)
            self.assertEqual(mode, 0o644 if name == "quorvan_dlg_7.ini" else 0o600, name)
        for directory, name in (("", "quorvan_keys.ini"), ("", "quorvan4"), ("config_default/", "x.ini.tmpAbC123")):
            a.send(msgids.Transver_File_To_Server, qv.text_field(directory) + qv.text_field(name) + b"evil")
            self.assertTrue(a.expect_none(msgids.Transver_File_To_Server_Ok, 0.3), name)
        self.assertFalse(os.path.exists(os.path.join(self.base, "quorvan4")))

    def test_links_out_of_the_base_directory_are_refused(self):
        outside = qs.make_base_dir({"secret.ini": "outside", "bg/pic.png": "pic"})
        self.addCleanup(qs.remove_base_dir, outside)
        self.start()
        conf = os.path.join(self.base, "config_default")
        os.symlink(outside, os.path.join(conf, "out"))
        os.symlink(os.path.join(outside, "secret.ini"), os.path.join(conf, "leak.ini"))
        os.symlink(os.path.join(self.base, "quorvan_keys.ini"), os.path.join(conf, "keys.ini"))
        os.symlink(os.path.join(outside, "bg"), os.path.join(conf, "bg_dlg"))
        a = self.client()
        for name in ("leak.ini", "keys.ini", "out/secret.ini"):
            a.send(msgids.Transver_File_To_Client, qv.text_field("config_default/") + qv.text_field(name))
            a.wait_for(msgids.Transver_File_Not_Found)
        a.send(msgids.Transver_File_To_Server,
               qv.text_field("config_default/") + qv.text_field("out/new.ini") + b"evil")
        a.send(msgids.Delete_File, b"out/secret.ini\0")
        a.send(msgids.Delete_Controls)
        a.send(msgids.Transver_Config_To_Client)
        sent = []
        while True:
            typ, payload = a.recv()
            if typ == msgids.Transver_File_To_Client:
                sent.append(payload[64:128].split(b"\0")[0].decode())
            if typ == msgids.Transver_Config_To_Client_Ok:
                break
        self.assertFalse({"leak.ini", "keys.ini"} & set(sent), sent)
        self.assertFalse(os.path.exists(os.path.join(outside, "new.ini")))
        self.assertTrue(os.path.exists(os.path.join(outside, "secret.ini")))
        self.assertTrue(os.path.exists(os.path.join(outside, "bg", "pic.png")))
        # The log lines may reach us after the replies.
        self.assertTrue(self.server.wait_for("refused path", 10, times=5), self.log())

    def test_a_configuration_directory_outside_is_not_used(self):
        outside = qs.make_base_dir({"quorvan_network.ini": "[Network]\nPW_Server=\n"})
        self.addCleanup(qs.remove_base_dir, outside)
        self.start(files={"quorvan.ini": "[Global]\nPathConfig=elsewhere/\n"},
                   prepare=lambda base: os.symlink(outside, os.path.join(base, "elsewhere")))
        self.assertTrue(self.server.wait_for("PathConfig elsewhere/ leaves the base directory", 10), self.log())
        # The open server of the other directory was not taken.
        self.assertEqual(self.server.count("PW_Server is empty"), 0)
        c = self.client(login=False)
        self.assertEqual(c.check_password(""), msgids.CheckPassword_Error)

    def test_a_runaway_query_is_cut_off(self):
        self.start(files={"config_default/quorvan_logging.ini": LOGGING})
        a = self.client()
        a.send(msgids.Log_Sql,
               b"with recursive c(x) as (select 1 union all select x+1 from c) select count(*) from c\0")
        start = time.monotonic()
        lines = []
        while not lines or lines[-1] != "SQL finished":
            typ, payload = a.recv(20)
            if typ == msgids.Log_Sql_Text:
                lines.append(payload.split(b"\0")[0].decode())
        self.assertLess(time.monotonic() - start, 15)
        self.assertTrue(lines[1].startswith("error: "), lines)
        a.send(msgids.ReqLogInfo)
        a.wait_for(msgids.ReqLogInfo_Ok, 10)  # the logger answers again
        a.send(msgids.Log_Sql, b"select fts3_tokenizer('simple')\0")
        self.assertEqual(a.wait_for(msgids.Log_Sql_Text, 10).split(b"\0")[0],
                         b"execute sql: select fts3_tokenizer('simple')")
        self.assertEqual(a.wait_for(msgids.Log_Sql_Text, 10).split(b"\0")[0], b"error execute sql command")


class AppServer(Server):
    """A server with the web app and the text API over TCP."""

    def start_apps(self, webapp_users="", files=None):
        self.ws_port = qs.free_port()
        self.api_port = qs.free_port()
        self.start(files=dict({
            "config_default/quorvan_webapp.ini":
                "[Global]\nm_use_it=1\nm_port=%d\nm_str_passwd=%s\n%s" % (self.ws_port, PASSWORD, webapp_users),
            # The panel's host and the attacker's are let in: what these tests
            # attack lies behind the allow list.
            "config_default/quorvan_api.ini": "[Global]\nm_use_it=1\nm_port=%d\nm_peers=%s,%s\n"
                                              % (self.api_port, PANEL, ATTACKER),
        }, **(files or {})))
        wait_until(lambda: self.server.count("WEBAPP::READ CONTROLS...OK") or self.server.count("Read Controls ok"))
        # The probes' lines are in before a test counts the lines after it.
        for port, name in ((self.ws_port, "WEBAPP"), (self.api_port, "API")):
            closed = "%s::connection closed: %s" % (name, PANEL)
            closes = self.server.count(closed)
            tcp_when_listening(port, PANEL).close()
            self.assertTrue(self.server.wait_for(closed, 10, times=closes + 1), self.log())

    async def ws(self, source=PANEL):
        for _ in range(100):
            try:
                ws = await websockets.connect("ws://127.0.0.1:%d/" % self.ws_port, ping_interval=None,
                                              close_timeout=1, open_timeout=10, local_addr=(source, 0))
                break
            except OSError:
                await asyncio.sleep(0.1)
        else:
            raise AssertionError("no websocket listener")
        await ws.recv()  # cmd_on_accept
        return ws

    async def auth(self, ws, user="root", passwd=PASSWORD):
        return (await self.auth_answer(ws, user, passwd))["value"] == "true"

    async def auth_answer(self, ws, user="root", passwd=PASSWORD):
        """The answer to a log-in without its cmd: its value, and its error
        when it was refused unchecked."""
        await ws.send(json.dumps({"cmd": "cmd_request_auth", "user": user, "passwd": passwd}))
        while True:
            msg = json.loads(await asyncio.wait_for(ws.recv(), 30))
            if msg["cmd"] == "cmd_auth_response":
                del msg["cmd"]
                return msg

    async def handled(self, ws):
        """Returns once the commands sent before are handled."""
        await ws.send(json.dumps({"cmd": "cmd_request_config_page", "num_page": "99"}))
        while json.loads(await asyncio.wait_for(ws.recv(), 30)).get("start") != "false":
            pass

    async def config(self, ws):
        await ws.send(json.dumps({"cmd": "cmd_request_config"}))
        out = []
        while True:
            msg = json.loads(await asyncio.wait_for(ws.recv(), 10))
            out.append(msg)
            if msg.get("cmd") == "cmd_request_config" and msg.get("start") == "false":
                return out[1:-1]

    def api(self, source=PANEL):
        s = tcp_when_listening(self.api_port, source)
        self.addCleanup(s.close)
        return s


class AppServers(AppServer):
    def test_web_guesses_are_slow(self):
        self.start_apps()

        async def run():
            conns = [await self.ws(source=ATTACKER) for _ in range(2)]
            start = time.monotonic()
            for i in range(6):
                self.assertFalse(await self.auth(conns[i // 4], passwd="guess%d" % i))
            return time.monotonic() - start
        elapsed = asyncio.run(run())
        self.assertGreaterEqual(elapsed, sum(delay_after(f) for f in range(6)) - 0.05)
        self.assertTrue(self.server.count("WEBAPP::log-ins from 127.0.0.3 are delayed"))

    def test_floods_of_strangers_cost_a_few_lines(self):
        self.start_apps()
        pid = self.server.proc.pid

        def settled():
            """Every connection's thread has ended: its lines are written."""
            return not {"NET client", "WEBAPP client"} & set(thread_names(pid))

        def connect_and_close(port):
            for _ in range(1000):
                tcp(port).close()

        async def bad_frames():
            ws = await self.ws(source=ATTACKER)
            for _ in range(2000):
                await ws.send("no json")
            # Answered once the frames before it are handled.
            self.assertTrue(await self.auth(ws))
            await ws.close()
        cases = [("client port, connections", lambda: connect_and_close(self.port)),
                 ("web app, connections", lambda: connect_and_close(self.ws_port)),
                 ("web app, bad frames before the log-in", lambda: asyncio.run(bad_frames()))]
        for name, flood in cases:
            self.assertTrue(wait_until(settled), name)
            before = len(self.server.output())
            flood()
            self.assertTrue(wait_until(settled, 60), name)
            self.assertLess(len(self.server.output()) - before, 30, name + "\n" + self.log())
        # A panel's lines are all kept.
        self.client().close()
        self.assertTrue(self.server.wait_for("connection closed: %s" % PANEL, 10), self.log())
        self.alive()

    def test_guesses_between_own_log_ins_stay_slow(self):
        self.start_apps("[unit_0]\nuse_it=1\nm_str_username=tom\nm_str_passwd=pw\nm_str_pages=1\n")
        ping = json.dumps({"cmd": "cmd_request_config_page", "num_page": "99"})

        async def wrong_root_password(ws):
            self.assertFalse(await self.auth(ws, "root", "guess"))

        async def wrong_pin(ws):
            await ws.send(json.dumps({"cmd": "cmd_knx_write", "addr": "2/0/1", "value": "1", "password": "0000"}))
            await ws.send(ping)  # answered once the write has been tried
            while json.loads(await asyncio.wait_for(ws.recv(), 30)).get("start") != "false":
                pass

        async def attack(source, guess, window):
            """Its own log-in, two guesses, its own log-in again; then a new
            connection, as the per-connection limit comes near."""
            guesses, start = 0, time.monotonic()
            while time.monotonic() - start < window:
                ws = await self.ws(source=source)
                for step in ("own", "guess", "guess", "own"):
                    if step == "own":
                        self.assertTrue(await self.auth(ws, "tom", "pw"))
                    else:
                        await guess(ws)
                        guesses += 1
                await ws.close()
            return guesses, time.monotonic() - start
        for source, guess in (("127.0.0.7", wrong_root_password), ("127.0.0.8", wrong_pin)):
            guesses, elapsed = asyncio.run(attack(source, guess, 4.0))
            allowed, t = 0, 0.0
            while t <= elapsed + 0.5:
                t += delay_after(allowed)
                allowed += 1
            self.assertLessEqual(guesses, allowed, guess.__name__)
            self.assertGreaterEqual(guesses, FREE_FAILURES, guess.__name__)

    def test_a_web_user_writes_what_its_controls_name(self):
        self.start_apps("[unit_0]\nuse_it=1\nm_str_username=tom\nm_str_passwd=pw\nm_str_pages=3\n",
                        files={"config_default/quorvan_logic_gui.ini": ROOM_BLOCK})
        watcher = self.api()
        watcher.settimeout(10)
        cases = [("operating mode, a member of the control", "1/2/10", True),
                 ("set point, a member of the control", "1/2/24", True),
                 ("valve output of the block", "1/2/20", False),
                 ("block input that no member names", "1/2/19", False)]

        async def run():
            tom = await self.ws()
            self.assertTrue(await self.auth(tom, "tom", "pw"))
            # Every unit of the block feeds its values.
            await tom.send(json.dumps({"cmd": "cmd_request_update"}))
            shown = set()
            while True:
                msg = json.loads(await asyncio.wait_for(tom.recv(), 10))
                if msg["cmd"] != "cmd_knx_write":
                    break
                shown.add(msg["addr"])
            self.assertLessEqual({addr for _, addr, _ in cases}, shown)
            # The refused first: once the accepted ones are written, they
            # would have been too.
            for _, addr, _ in sorted(cases, key=lambda c: c[2]):
                await tom.send(json.dumps({"cmd": "cmd_knx_write", "addr": addr, "value": "7"}))
            await tom.close()
        asyncio.run(run())
        got = b""
        for name, addr, accepted in cases:
            if accepted:
                while b"cmd_knx_write:%s=7.000000\0" % addr.encode() not in got:
                    got += watcher.recv(4096)
        for name, addr, accepted in cases:
            if not accepted:
                self.assertNotIn(b"cmd_knx_write:%s=7.000000" % addr.encode(), got, name)
        # One line for the connection's refusals of a kind (written before
        # the accepted writes went out, but maybe not read from the server yet).
        self.assertTrue(self.server.wait_for("address not on the user's pages: 1/2/20", 10), self.log())
        self.assertEqual(self.server.count("address not on the user's pages:"), 1, self.log())
        self.assertEqual(self.server.count("address not on the user's pages: 1/2/20"), 1, self.log())

    def test_text_from_a_client_starts_no_line_of_its_own(self):
        self.start_apps()
        forged = "\n12:00:00:000: WEBAPP::FORGED"
        cases = [({"cmd": "cmd_knx_write", "addr": "1" + forged, "value": "1"},
                  "invalid address: 1\\n12:00:00:000: WEBAPP::FORGED"),
                 ({"cmd": "x\r" + forged}, "unknown command: x\\r\\n12:00:00:000: WEBAPP::FORGED")]

        async def run():
            ws = await self.ws()
            self.assertTrue(await self.auth(ws))
            for msg, _ in cases:
                await ws.send(json.dumps(msg))
            await ws.close()
        asyncio.run(run())
        for _, logged in cases:
            self.assertTrue(self.server.wait_for(logged, 10), logged + "\n" + self.log())
        self.assertFalse([l for l in self.server.output() if l.startswith("12:00:00:000: WEBAPP::FORGED")])

    def test_slot_holders_give_way(self):
        self.start_apps()
        holders = [tcp(self.ws_port) for _ in range(40)] + [tcp(self.api_port) for _ in range(40)]
        self.addCleanup(lambda: [s.close() for s in holders])

        async def run():
            ws = await self.ws()
            self.assertTrue(await self.auth(ws))
            await ws.close()
        asyncio.run(run())
        s = self.api()
        s.sendall(b"cmd_req_update:1")
        s.settimeout(10)
        self.assertTrue(s.recv(4096).startswith(b"cmd_knx_write:"))
        self.assertGreater(sum(map(closed_now, holders[:40])), 20)
        # Said once a minute for the host, with the count of the rest.
        self.assertEqual(self.server.count("API::127.0.0.3 has had no command served and gives way"), 1)

    def test_a_connect_flood_cuts_off_no_phones_log_in(self):
        # Root's phone holds its earlier connection and logs in again, ten
        # times, while strangers from 64 addresses that send nothing hold
        # every slot of the apps not yet logged in, and two more come
        # between the phone's upgrade and its log-in, each making a waiting
        # connection give way. Before, the phone's address held the most
        # (its logged-in connection counted) and its new connection was the
        # first to go. The strangers come in step with the phone, not at a rate of their own:
        # on a loaded host a flood's clock runs on while the phone and the
        # server are slow, and the strangers that came meanwhile would push
        # out any connection, the phone's as much as a stranger's.
        self.start_apps()
        strangers, ended = [], [0]

        def stranger():
            s = tcp(self.ws_port, "127.6.0.%d" % (1 + (len(strangers) + ended[0]) % 64))
            s.setblocking(False)  # looked at, never waited on
            strangers.append(s)

        def count_ended():
            """The strangers the server has ended so far."""
            for s in [s for s in strangers if closed_now(s)]:
                strangers.remove(s)
                s.close()
                ended[0] += 1
            return ended[0]
        self.addCleanup(lambda: [s.close() for s in strangers])

        async def until(predicate):
            deadline = time.monotonic() + 30
            while not predicate() and time.monotonic() < deadline:
                await asyncio.sleep(0.01)

        async def phone():
            # Strangers until one gives way: every waiting slot is held.
            gone = count_ended()
            while count_ended() == gone and len(strangers) < 64:
                stranger()
            await until(lambda: count_ended() > gone)
            ws = await self.ws()
            gone = count_ended()
            stranger()
            stranger()
            await until(lambda: count_ended() >= gone + 2 or ws.closed)
            try:
                answer = await self.auth(ws)
            except websockets.exceptions.ConnectionClosed:
                return False  # it gave way
            await ws.close()
            return answer

        async def run():
            earlier = await self.ws()
            self.assertTrue(await self.auth(earlier))
            answers = [await phone() for _ in range(10)]
            await earlier.close()
            return answers
        self.assertEqual(asyncio.run(run()), [True] * 10, self.log())

    def test_page_lists_pins_and_time_switch_values(self):
        # "tom" has a page list that names no page.
        self.start_apps("[unit_0]\nuse_it=1\nm_str_username=tom\nm_str_passwd=pw\nm_str_pages=;,\n")
        watcher = self.api()
        watcher.settimeout(10)
        timers = os.path.join(self.base, "config_default", "quorvan_timers.ini")

        async def run():
            tom = await self.ws()
            self.assertTrue(await self.auth(tom, "tom", "pw"))
            self.assertEqual(await self.config(tom), [])
            await tom.send(json.dumps({"cmd": "cmd_knx_write", "addr": "1/2/1", "value": "5"}))
            root = await self.ws()
            self.assertTrue(await self.auth(root))
            controls = await self.config(root)
            alarm = [c for c in controls if c["str_name"] == "Alarm"][0]
            self.assertEqual(alarm["str_password"], "****")
            self.assertNotIn("4711", json.dumps(controls))
            for pin in (None, "0000"):
                msg = {"cmd": "cmd_knx_write", "addr": "2/0/1", "value": "1"}
                if pin:
                    msg["password"] = pin
                await root.send(json.dumps(msg))
            await root.send(json.dumps({"cmd": "cmd_knx_write", "addr": "2/0/1", "value": "1", "password": "4711"}))
            self.assertEqual(watcher.recv(4096), b"cmd_knx_write:2/0/1=1.000000\0")
            # A time-switch point with a PIN and impossible times.
            point = {"cmd": "cmd_clock_write", "group": "0", "index": "0", "time_on_h": "6",
                     "time_on_m": "2147483647", "time_off_h": "22", "time_off_m": "15", "password": "x"}
            await root.send(json.dumps(point))
            await root.send(json.dumps(dict(point, password="4711")))
            await root.send(json.dumps(dict(point, password="4711", time_on_m="30", time_on_h="-1")))
            # Answered once the writes before it are handled.
            await root.send(json.dumps({"cmd": "cmd_request_config_page", "num_page": "99"}))
            while json.loads(await asyncio.wait_for(root.recv(), 30)).get("start") != "false":
                pass
            await root.close()
            await tom.close()
        asyncio.run(run())
        self.assertTrue(self.server.wait_for("address not on the user's pages: 1/2/1", 10))
        # The log reaches the test by another way than the push: waited for.
        self.assertTrue(self.server.wait_for("address needs the PIN of its control: 2/0/1", 10, times=2))
        self.assertTrue(self.server.wait_for("timer needs the PIN of its control", 10))
        self.assertTrue(self.server.wait_for("invalid time: 6:2147483647 - 22:15", 10))
        self.assertEqual(self.server.count("address needs the PIN of its control: 2/0/1"), 2)
        # The second impossible time is counted in the connection's next
        # line of its kind, not logged on its own.
        self.assertEqual(self.server.count("invalid time: -1:30 - 22:15"), 0)
        with open(timers) as f:
            self.assertIn("Time_On_0=07:00:00", f.read())
        self.assertIsNone(self.server.proc.poll())


class TextApiUdp(Server):
    def start_udp(self, peers=""):
        self.api_port = qs.free_port(socket.SOCK_DGRAM)
        self.start(files={"config_default/quorvan_api.ini":
                          "[Global]\nm_use_it=1\nm_port=%d\nm_protokoll_net=1\n%s" % (self.api_port, peers)})
        self.assertTrue(self.server.wait_for("API::thread_socket_read_udp - enter", 30))

    def udp(self, source="127.0.0.1"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((source, 0))
        self.addCleanup(s.close)
        return s

    def datagrams(self, sock, quiet=1.0):
        out = []
        sock.settimeout(quiet)
        try:
            while True:
                out.append(sock.recv(65536))
        except socket.timeout:
            return out

    def answer(self, sock, count=102):
        """The whole answer to an update request (a datagram per unit),
        the request sent again until its first datagram comes; a loaded
        host may leave a gap between the datagrams of one answer."""
        first = wait_until(lambda: sock.sendto(b"cmd_req_update:1", ("127.0.0.1", self.api_port)) and
                           self.datagrams(sock, 0.5), 30)
        got = list(first or [])
        sock.settimeout(10)
        try:
            while len(got) < count:
                got.append(sock.recv(65536))
        except socket.timeout:
            pass
        return got

    def test_only_configured_peers_are_served(self):
        self.start_udp("m_peers=127.0.0.1\n")
        peer, stranger = self.udp(), self.udp(source="127.0.0.3")
        got = self.answer(peer)
        self.assertEqual(len(got), 102)
        self.assertIn(b"cmd_knx_write:1/2/5=0.000000\0", got)
        stranger.sendto(b"cmd_knx_write:1/2/5=7\0cmd_req_update:1", ("127.0.0.1", self.api_port))
        self.assertTrue(self.server.wait_for("API::datagram from 127.0.0.3 refused: not in m_peers", 10))
        self.assertEqual(self.datagrams(stranger), [])
        # The stranger's write was not taken.
        self.assertIn(b"cmd_knx_write:1/2/5=0.000000\0", self.answer(peer))


class Demo(unittest.TestCase):
    """scripts/run-demo.sh with the binary of this build."""

    def run_demo(self):
        env = dict(os.environ, QV_DEMO_BINARY=ARGS.binary, QV_DEMO_DIR=self.base)
        server = qs.QuorvanServer("bash", self.base, [os.path.join(ARGS.source, "scripts", "run-demo.sh"),
                                                      "-port", str(self.port)], env=env).start()
        self.addCleanup(server.stop)
        self.assertTrue(server.wait_for("thread_sock_writer - enter", 60), "\n".join(server.output()))
        return server

    def test_the_demo_needs_its_password(self):
        self.base = qs.make_base_dir()
        self.addCleanup(qs.remove_base_dir, self.base)
        self.port, ws_port, api_port = qs.free_port(), qs.free_port(), qs.free_port()
        qs.write(os.path.join(self.base, "config_default", "quorvan_webapp.ini"),
                 "[Global]\nm_use_it=1\nm_port=%d\n" % ws_port)
        qs.write(os.path.join(self.base, "config_default", "quorvan_api.ini"),
                 "[Global]\nm_use_it=1\nm_port=%d\n" % api_port)
        os.chmod(self.base, 0o755)
        server = self.run_demo()
        # The panels' password and the web app root's, each shown once and kept.
        passwords = []
        for label, name in (("the server's password is ", "demo_password"),
                            ("the web app's root password is ", "demo_webapp_password")):
            shown = [l for l in server.output() if label in l]
            self.assertEqual(len(shown), 1, server.output())
            passwords.append(shown[0].rsplit(" ", 1)[1])
            secret = os.path.join(self.base, name)
            with open(secret) as f:
                self.assertEqual(f.read().strip(), passwords[-1])
            self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
            self.assertGreaterEqual(len(passwords[-1]), 16)
        password, root = passwords
        # What the demo's server writes is not for other users, nor is its base directory.
        self.assertEqual(stat.S_IMODE(os.stat(self.base).st_mode) & 0o007, 0)

        c = qv.connect(self.port, source=ATTACKER)
        self.addCleanup(c.close)
        self.assertEqual(c.check_password(""), msgids.CheckPassword_Error)
        c.send(msgids.SVR_CMD, b"touch pwned\0")
        self.assertTrue(server.wait_for("before log-in refused", 10))
        self.assertEqual(c.check_password(password), msgids.CheckPassword_Ok)
        self.assertFalse(os.path.exists(os.path.join(self.base, "pwned")))

        async def web():
            for _ in range(100):
                try:
                    ws = await websockets.connect("ws://127.0.0.1:%d/" % ws_port, ping_interval=None)
                    break
                except OSError:
                    await asyncio.sleep(0.1)
            await ws.recv()
            results = []
            for pw in ("", password, root):
                await ws.send(json.dumps({"cmd": "cmd_request_auth", "user": "root", "passwd": pw}))
                results.append(json.loads(await ws.recv())["value"])
            await ws.close()
            return results
        self.assertEqual(asyncio.run(web()), ["false", "false", "true"])

        local = tcp_when_listening(api_port, source="127.0.0.1")
        self.addCleanup(local.close)
        stranger = tcp(api_port, source=ATTACKER)
        self.addCleanup(stranger.close)
        self.assertTrue(closed_by_server(stranger))
        local.sendall(b"cmd_req_update:1")
        local.settimeout(10)
        self.assertTrue(local.recv(4096).startswith(b"cmd_knx_write:"))

        # The next run keeps the password and does not show it again. (On a
        # port of its own: the older release lets a closed port rest.)
        server.stop()
        self.port = qs.free_port()
        again = self.run_demo()
        self.assertFalse([l for l in again.output() if password in l])
        self.assertTrue(again.count("the server's password is kept in"))
        self.assertFalse([l for l in again.output() if root in l])
        for name in ("quorvan.log", "config_default/quorvan.db"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.base, name)).st_mode) & 0o007, 0, name)
        c = qv.connect(self.port)
        self.addCleanup(c.close)
        self.assertEqual(c.check_password(password), msgids.CheckPassword_Ok)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST)
