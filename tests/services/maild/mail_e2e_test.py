"""End-to-end: mail from the real quorvan4 through a real SMTP server.

Debian's aiosmtpd serves on loopback with AUTH LOGIN inside a network
namespace that the test makes itself (the script runs itself again under
"unshare -n"). A panel writes the watched unit: the alarm mail goes out with
its attachment, which is decoded back to the file, and every header and the
"Geraet"/"Wert" lines are checked; a second rise within the lock time sends
nothing, one after it sends again. The script daemon's qvn_sendmail goes out
through the same account. The password never reaches the log. A mail
triggered while the server is down reaches it once it is back. Mails still
waiting at a stop (refused for now, a hung server, a stop inside a round
of retries) arrive after the next start; a refused log-in is not tried
again; a mail that cannot be kept makes the exit status 1. A script
block's mail to a slow server leaves the logic's timer work running.
"""
import email
import email.policy
import os
import signal
import sys
import time
import unittest

import mail_peer
import netns
import msgids
import quorvan_server as qs
import qvclient as qv

ARGS, REST = qs.parse_args()
NETNS_MARK = "QV_MAIL_E2E_NETNS"
STARTED = "SCRIPT::open"
PASSWORD = "pw-Secret-4711"


UNITS = ("[Pumpe]\nEis_Typ=1\nAddr_Write=1:0:1\n\n"
         "[Lamp]\nEis_Typ=1\nAddr_Write=1:0:2\n\n"
         "[Marke]\nEis_Typ=1\nAddr_Write=1:0:3\n")
ATTACHMENT = bytes(range(256)) * 3 + b".\r\n.\r\nend"
LUA = ("function OnNetvar(name, value)\n"
       "  if name == 'Lamp' and value == 1 then\n"
       "    r = qvn_sendmail('lua@example.org', 'ops@example.org', 'Vom Skript', 'Zeile 1\\n.\\nZeile 3', '')\n"
       "    qvn_print('mail result ' .. r)\n"
       "  end\n"
       "end\n")


def mail_file(port):
    return ("[Global]\nUseIte=1\nUseWestnet=0\nMailSmtpSvr=127.0.0.1\nMailserverPort=%d\nUser=alarm\n"
            "Password=%s\n\n"
            "[Mail_0]\nTyp=0\nSleeptime=3\nAddrSender=server@example.org\n"
            "AddrTo=ops@example.org; boss@example.org,third@example.org\nSubject=Pumpe gestoert\n"
            "Body=Stoerung der Pumpe\nFilename=report.bin missing.bin\nEIBUnit=Pumpe\n" % (port, PASSWORD))


# An alarm without a lock time on a unit of its own: its mail shows that the
# daemon has handled the telegrams written before its unit's.
MARKER_MAIL = ("\n[Mail_1]\nTyp=0\nSleeptime=0\nAddrSender=server@example.org\nAddrTo=ops@example.org\n"
               "Subject=Marke\nBody=Marke\nEIBUnit=Marke\n")


def subject(mail):
    return email.message_from_bytes(mail[3], policy=email.policy.compat32)["Subject"]


@unittest.skipUnless(mail_peer.HAVE_AIOSMTPD, "needs python3-aiosmtpd")
class MailThroughRealServer(unittest.TestCase):
    def setUp(self):
        self.inbox = mail_peer.Inbox(password=PASSWORD.encode())
        smtp_port = qs.free_port()
        self.controller = mail_peer.controller(self.inbox, smtp_port, auth_require_tls=False)
        self.controller.start()
        self.base = qs.make_base_dir({
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_mail.ini": mail_file(smtp_port) + MARKER_MAIL,
            "config_default/quorvan_lua.lua": LUA,
        })
        with open(os.path.join(self.base, "config_default", "report.bin"), "wb") as f:
            f.write(ATTACHMENT)
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-d", "-port", str(self.port)]).start()
        self.assertTrue(self.server.wait_for(STARTED, 30), self.log())
        self.panel = qv.connect(self.port).served()

    def tearDown(self):
        self.panel.close()
        self.server.stop()
        self.controller.stop()
        qs.remove_base_dir(self.base)

    def log(self):
        return "\n".join(self.server.output())

    def write(self, sub, value):
        self.panel.send(msgids.NetVar, qv.netvar((1, 0, sub), value))

    def test_alarm_mail_lock_time_and_script_mail(self):
        # A rise, and right after it a second one, within the lock time
        # however slow the host: it sends nothing. The marker's mail, sent
        # after both, shows that the daemon has handled them.
        self.write(1, 1)
        self.write(1, 0)
        self.write(1, 1)
        self.write(3, 1)
        self.assertTrue(self.inbox.wait(2), self.log())
        self.assertEqual(sorted(map(subject, self.inbox.mails)), ["Marke", "Pumpe gestoert"])
        authenticated, sender, rcpts, content = next(m for m in self.inbox.mails if subject(m) == "Pumpe gestoert")
        self.assertTrue(authenticated)
        self.assertEqual(sender, "server@example.org")
        self.assertEqual(rcpts, ["ops@example.org", "boss@example.org", "third@example.org"])
        self.assertNotIn(b"\n", content.replace(b"\r\n", b""), "bare line feed in the mail")
        msg = email.message_from_bytes(content, policy=email.policy.compat32)
        self.assertEqual(msg["From"], "Quorvan <server@example.org>")
        self.assertEqual(msg["To"], "<ops@example.org>,<boss@example.org>,<third@example.org>")
        self.assertEqual(msg["Reply-To"], "no-reply@quorvan.invalid")
        self.assertEqual(msg["X-Priority"], "3 (Normal)")
        self.assertEqual(msg["MIME-Version"], "1.0")
        self.assertRegex(msg["Date"], r"^\d{1,2} [A-Z][a-z]{2} \d{4} \d{1,2}:\d{1,2}:\d{1,2}$")
        self.assertTrue(msg.is_multipart())
        parts = msg.get_payload()
        self.assertEqual(len(parts), 2)
        body = parts[0].get_payload()
        self.assertIn("Stoerung der Pumpe\r\n\r\n\r\nGeraet: Pumpe\r\n\r\nWert: 1.00\r\n", body)
        self.assertEqual(parts[1].get_filename(), "report.bin")
        self.assertEqual(parts[1]["Content-Type"], 'application/x-msdownload; name="report.bin"')
        self.assertEqual(parts[1].get_payload(decode=True), ATTACHMENT)
        self.assertTrue(self.server.wait_for("MAILD::Mail was send successfully", 10, times=2), self.log())
        self.assertEqual(self.server.count("MAILD::ATACHING FILE:"), 1)
        self.assertEqual(self.server.count("MAILD::SendingMail"), 2)

        # After the lock time a rise sends again: rises until one does.
        deadline = time.monotonic() + 30
        while not self.server.wait_for("MAILD::SendingMail", 0.5, times=3) and time.monotonic() < deadline:
            self.write(1, 0)
            self.write(1, 1)
        self.assertTrue(self.inbox.wait(3), self.log())
        self.assertEqual(subject(self.inbox.mails[2]), "Pumpe gestoert")

        # The script daemon's mail through the same account, dot-stuffed.
        self.write(2, 1)
        self.assertTrue(qs.wait_until(lambda: [m for m in self.inbox.mails if subject(m) == "Vom Skript"]), self.log())
        _, sender, rcpts, content = next(m for m in self.inbox.mails if subject(m) == "Vom Skript")
        self.assertEqual((sender, rcpts), ("lua@example.org", ["ops@example.org"]))
        msg = email.message_from_bytes(content, policy=email.policy.compat32)
        self.assertIn("Zeile 1\r\n.\r\nZeile 3", msg.get_payload())
        self.assertTrue(self.server.wait_for("SCRIPT::l_qvn_print: mail result 1", 10), self.log())
        self.assertNotIn(PASSWORD, self.log())


@unittest.skipUnless(mail_peer.HAVE_AIOSMTPD, "needs python3-aiosmtpd")
class MailWhileTheServerIsDown(unittest.TestCase):
    def setUp(self):
        self.smtp_port = qs.free_port()
        self.controller = None
        self.base = qs.make_base_dir({
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_mail.ini": mail_file(self.smtp_port).replace("Typ=0\n", "Typ=3\n"),
        })
        self.port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-d", "-port", str(self.port)]).start()
        self.assertTrue(self.server.wait_for(STARTED, 30), self.server.tail())
        self.panel = qv.connect(self.port).served()

    def tearDown(self):
        self.panel.close()
        self.server.stop()
        if self.controller:
            self.controller.stop()
        qs.remove_base_dir(self.base)

    def test_the_server_that_comes_back_gets_the_mail(self):
        self.panel.send(msgids.NetVar, qv.netvar((1, 0, 1), 1))
        self.assertTrue(self.server.wait_for("MAILD::Mail queued for another try in 10 s (1 waiting)", 20),
                        self.server.tail())
        self.assertEqual(self.server.count("MAILD::Error: Function connect failed"), 1)
        inbox = mail_peer.Inbox(password=PASSWORD.encode())
        self.controller = mail_peer.controller(inbox, self.smtp_port, auth_require_tls=False)
        self.controller.start()
        self.assertTrue(inbox.wait(1, 40), self.server.tail())
        _, sender, rcpts, content = inbox.mails[0]
        self.assertEqual((sender, rcpts[0]), ("server@example.org", "ops@example.org"))
        self.assertIn(b"Subject: Pumpe gestoert\r\n", content)
        self.assertTrue(self.server.wait_for("MAILD::Mail was send successfully", 10), self.server.tail())
        self.assertEqual(self.server.count('MAILD::Retrying the mail "Pumpe gestoert" (try 2)'), 1)


STOP_UNITS = "[Zaehler]\nEis_Typ=9\nAddr_Write=1:0:5\n"
SPOOL = "quorvan_mail_spool.ini"


def stop_mail_file(port, password=PASSWORD):
    return ("[Global]\nUseIte=1\nUseWestnet=0\nMailSmtpSvr=127.0.0.1\nMailserverPort=%d\nUser=alarm\n"
            "Password=%s\n\n[Mail_0]\nTyp=3\nSleeptime=0\nAddrSender=server@example.org\n"
            "AddrTo=ops@example.org\nSubject=Zaehlerstand\nBody=Stand\nFilename=report.bin\nEIBUnit=Zaehler\n"
            % (port, password))


@unittest.skipUnless(mail_peer.HAVE_AIOSMTPD, "needs python3-aiosmtpd")
class MailAcrossAStop(unittest.TestCase):
    """Mails still waiting when quorvan4 is stopped with SIGTERM are kept in
    the spool file and arrive after the next start; a refused log-in is
    not tried again; a mail that cannot be kept fails the exit status."""

    def setUp(self):
        self.smtp_port = qs.free_port()
        self.peers = []
        self.server = None
        self.panel = None
        self.base = qs.make_base_dir({
            "config_default/quorvan_eib_units.ini": STOP_UNITS,
            "config_default/quorvan_mail.ini": stop_mail_file(self.smtp_port),
        })
        with open(os.path.join(self.base, "config_default", "report.bin"), "wb") as f:
            f.write(ATTACHMENT)
        self.spool = os.path.join(self.base, SPOOL)

    def tearDown(self):
        if self.panel:
            self.panel.close()
        if self.server:
            self.server.stop()
        for peer in self.peers:
            peer.close() if isinstance(peer, mail_peer.HungPeer) else peer.stop()
        qs.remove_base_dir(self.base)

    def start(self):
        port = qs.free_port()
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-d", "-port", str(port)]).start()
        self.assertTrue(self.server.wait_for(STARTED, 30), self.server.tail())
        self.panel = qv.connect(port).served()

    def peer(self, peer):
        self.peers.append(peer)
        if not isinstance(peer, mail_peer.HungPeer):
            peer.start()
        return peer

    def trigger(self, n):
        for k in range(1, n + 1):
            self.panel.send(msgids.NetVar, qv.netvar_value((1, 0, 5), k, 9))
        self.assertTrue(self.server.wait_for("MAILD::SendingMail", 10, times=n), self.server.tail())

    def stop(self):
        """SIGTERM; the exit status."""
        self.panel.close()
        self.panel = None
        self.server.signal(signal.SIGTERM)
        code = self.server.wait_exit(30)
        self.assertIsNotNone(code, self.server.tail())
        return code

    def spooled(self):
        with open(self.spool, encoding="utf-8") as f:
            return sum(line.startswith("[Mail_") for line in f)

    def arrive_after_restart(self, n):
        inbox = mail_peer.Inbox(password=PASSWORD.encode())
        self.peer(mail_peer.controller(inbox, self.smtp_port, auth_require_tls=False))
        self.start()
        self.assertTrue(inbox.wait(n, 40), self.server.tail())
        values = []
        for _, _, _, content in inbox.mails:
            parts = email.message_from_bytes(content, policy=email.policy.compat32).get_payload()
            values.append(parts[0].get_payload().split("Wert: ")[1].split("\r")[0])
            self.assertEqual(parts[1].get_payload(decode=True), ATTACHMENT)
        self.assertEqual(sorted(values), ["%d.00" % k for k in range(1, n + 1)])
        self.assertTrue(qs.wait_until(lambda: not os.path.exists(self.spool)), self.server.tail())

    def test_mails_waiting_at_the_stop_arrive_after_the_restart(self):
        for case in ("refused for now", "hung peer", "stop inside a retry round"):
            with self.subTest(case):
                self.start()
                if case == "refused for now":
                    self.peer(mail_peer.controller(mail_peer.RefusingInbox(password=PASSWORD.encode()),
                                                   self.smtp_port, auth_require_tls=False))
                    self.trigger(3)
                    self.assertTrue(self.server.wait_for("(3 waiting)", 20), self.server.tail())
                elif case == "hung peer":
                    hung = self.peer(mail_peer.HungPeer(self.smtp_port))
                    self.trigger(3)
                    self.assertTrue(hung.wait(1), self.server.tail())
                else:
                    self.trigger(3)
                    self.assertTrue(self.server.wait_for("(3 waiting)", 20), self.server.tail())
                    hung = self.peer(mail_peer.HungPeer(self.smtp_port))
                    self.assertTrue(self.server.wait_for("MAILD::Retrying the mail", 30), self.server.tail())
                    self.assertTrue(hung.wait(1), self.server.tail())
                self.assertEqual(self.stop(), 0)
                self.assertEqual(self.server.count("MAILD::Giving up"), 0)
                self.assertEqual(self.spooled(), 3)
                self.assertEqual(os.stat(self.spool).st_mode & 0o777, 0o600)
                for peer in self.peers:
                    peer.close() if isinstance(peer, mail_peer.HungPeer) else peer.stop()
                self.peers = []
                self.arrive_after_restart(3)
                self.assertTrue(self.server.wait_for("MAILD::3 mails from the spool", 5), self.server.tail())
                self.assertEqual(self.stop(), 0)
                self.assertFalse(os.path.exists(self.spool))
                for peer in self.peers:
                    peer.stop()
                self.peers = []

    def test_a_refused_log_in_is_said_once_and_not_tried_again(self):
        self.peer(mail_peer.controller(mail_peer.Inbox(password=b"not-the-password"), self.smtp_port,
                                       auth_require_tls=False))
        self.start()
        self.trigger(1)
        self.assertTrue(self.server.wait_for("MAILD::Giving up the mail", 20), self.server.tail())
        self.assertEqual(self.server.count("MAILD::Error: Bad login or password (server said: 535 "), 1)
        self.assertEqual(self.server.count("MAILD::Mail queued"), 0)
        self.assertEqual(self.stop(), 0)
        self.assertFalse(os.path.exists(self.spool))
        self.assertNotIn(PASSWORD, self.server.log())

    def test_a_mail_that_cannot_be_kept_fails_the_exit_status(self):
        self.start()
        self.trigger(1)
        self.assertTrue(self.server.wait_for("(1 waiting)", 20), self.server.tail())
        self.assertTrue(qs.wait_until(lambda: os.path.exists(self.spool)), self.server.tail())
        # A directory where the spool file belongs: nothing can replace it.
        os.remove(self.spool)
        os.mkdir(self.spool)
        self.assertEqual(self.stop(), 1)
        self.assertEqual(self.server.count("MAILD::close - 1 mails could not be kept in "), 1)
        self.assertEqual(self.server.count("main - shutdown: data of a module lost, exit status 1"), 1)


BEAT_LUA = """
n = 0
function OnTimer_1s()
  n = n + 1
  qvn_print('beat ' .. n)
  if n == 2 then qvn_print('handed over ' .. qvn_sendmail('lua@example.org', 'ops@example.org', 'Langsam', 'Text', '')) end
end
"""


@unittest.skipUnless(mail_peer.HAVE_AIOSMTPD, "needs python3-aiosmtpd")
class ScriptBlockMailToASlowServer(unittest.TestCase):
    """A script block's mail to a server that answers every step late: the
    block's call returns at once and the 1 s timer work goes on through the
    whole dialogue. The alarm mail itself is off; the scripts' mail does
    not depend on it."""

    def setUp(self):
        self.inbox = mail_peer.Inbox()
        smtp_port = qs.free_port()
        self.controller = mail_peer.controller(self.inbox, smtp_port, reply_delay=1.5)
        self.controller.start()
        self.base = qs.make_base_dir({
            "config_default/quorvan_mail.ini": "[Global]\nUseIte=0\nUseWestnet=0\nMailSmtpSvr=127.0.0.1\n"
                                               "MailserverPort=%d\n" % smtp_port,
            "config_default/quorvan_logic_gui.ini": "[Control_0]\nUseIt=1\nTyp=93\nName=beat\nParam_13=1\n",
            "config_default/beat.lua": BEAT_LUA,
        })
        self.server = qs.QuorvanServer(ARGS.binary, self.base, ["-d", "-port", str(qs.free_port())]).start()
        self.assertTrue(self.server.wait_for(STARTED, 30), self.server.tail())

    def tearDown(self):
        self.server.stop()
        self.controller.stop()
        qs.remove_base_dir(self.base)

    def test_the_ticks_run_on_while_the_server_answers(self):
        self.assertTrue(self.inbox.wait(1, 60), self.server.tail())
        done = "CLogic_GUI_Control_SCRIPT::Mail was send successfully"
        self.assertTrue(self.server.wait_for(done, 10), self.server.tail())
        lines = self.server.output()
        start = next(i for i, l in enumerate(lines) if "CLogic_GUI_Control_SCRIPT::Start sending the Mail:" in l)
        end = next(i for i, l in enumerate(lines) if done in l)
        handed = next(i for i, l in enumerate(lines) if "l_qvn_print: handed over 1" in l)
        self.assertLess(handed, end)
        beats = [l for l in lines[start:end] if "l_qvn_print: beat " in l]
        self.assertGreaterEqual(len(beats), 3, "\n".join(lines[start:end + 1]))
        self.assertEqual(self.server.count("WATCHDOG::TICK"), 0)


def main():
    netns.run_in_namespace(NETNS_MARK, lambda: unittest.main(argv=[sys.argv[0]] + REST))


if __name__ == "__main__":
    main()
