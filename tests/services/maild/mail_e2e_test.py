"""End-to-end: mail from the real quorvan4 through a real SMTP server.

Debian's aiosmtpd serves on loopback with AUTH LOGIN inside a network
namespace that the test makes itself (the script runs itself again under
"unshare -n"). A panel writes the watched unit: the alarm mail goes out with
its attachment, which is decoded back to the file, and every header and the
"Geraet"/"Wert" lines are checked; a second rise within the lock time sends
nothing, one after it sends again. The script daemon's qvn_sendmail goes out
through the same account. The password never reaches the log. A mail
triggered while the server is down reaches it once it is back.
"""
import email
import email.policy
import os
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
         "[Lamp]\nEis_Typ=1\nAddr_Write=1:0:2\n")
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
            "[Mail_0]\nTyp=0\nSleeptime=2\nAddrSender=server@example.org\n"
            "AddrTo=ops@example.org; boss@example.org,third@example.org\nSubject=Pumpe gestoert\n"
            "Body=Stoerung der Pumpe\nFilename=report.bin missing.bin\nEIBUnit=Pumpe\n" % (port, PASSWORD))


@unittest.skipUnless(mail_peer.HAVE_AIOSMTPD, "needs python3-aiosmtpd")
class MailThroughRealServer(unittest.TestCase):
    def setUp(self):
        self.inbox = mail_peer.Inbox(password=PASSWORD.encode())
        smtp_port = qs.free_port()
        self.controller = mail_peer.controller(self.inbox, smtp_port, auth_require_tls=False)
        self.controller.start()
        self.base = qs.make_base_dir({
            "config_default/quorvan_eib_units.ini": UNITS,
            "config_default/quorvan_mail.ini": mail_file(smtp_port),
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
        self.write(1, 1)
        self.assertTrue(self.inbox.wait(1), self.log())
        authenticated, sender, rcpts, content = self.inbox.mails[0]
        self.assertTrue(authenticated)
        self.assertEqual(sender, "server@example.org")
        self.assertEqual(rcpts, ["ops@example.org", "boss@example.org", "third@example.org"])
        self.assertNotIn(b"\n", content.replace(b"\r\n", b""), "bare line feed in the mail")
        msg = email.message_from_bytes(content, policy=email.policy.compat32)
        self.assertEqual(msg["From"], "Quorvan <server@example.org>")
        self.assertEqual(msg["To"], "<ops@example.org>,<boss@example.org>,<third@example.org>")
        self.assertEqual(msg["Subject"], "Pumpe gestoert")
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
        self.assertTrue(self.server.wait_for("MAILD::Mail was send successfully", 10), self.log())
        self.assertEqual(self.server.count("MAILD::ATACHING FILE:"), 1)

        # Within the lock time a new rise sends nothing; after it, again.
        self.write(1, 0)
        self.write(1, 1)
        time.sleep(0.5)
        self.assertEqual(self.inbox.count(), 1)
        self.assertEqual(self.server.count("MAILD::SendingMail"), 1)
        time.sleep(2.5)
        self.write(1, 0)
        self.write(1, 1)
        self.assertTrue(self.inbox.wait(2), self.log())

        # The script daemon's mail through the same account, dot-stuffed.
        self.write(2, 1)
        self.assertTrue(self.inbox.wait(3), self.log())
        _, sender, rcpts, content = self.inbox.mails[2]
        self.assertEqual((sender, rcpts), ("lua@example.org", ["ops@example.org"]))
        msg = email.message_from_bytes(content, policy=email.policy.compat32)
        self.assertEqual(msg["Subject"], "Vom Skript")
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


def main():
    netns.run_in_namespace(NETNS_MARK, lambda: unittest.main(argv=[sys.argv[0]] + REST))


if __name__ == "__main__":
    main()
