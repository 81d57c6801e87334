"""Attacks on the alarm mail's account, against the real quorvan4 and
Debian's aiosmtpd in a private network namespace.

With `MailserverSecurity` set, the password goes out only inside TLS whose
certificate chains to the CA the settings name (or the system's store) and
names the configured server: through STARTTLS, or from the first byte on
port 465. A server that offers no STARTTLS (or whose offer somebody on the
way strips), one whose certificate names another host, and one whose CA
the system does not trust get no AUTH and no mail. A refused log-in shows
the server's reply line, never the password. The test CA and certificates
are made at run time by the openssl program.
"""
import os
import shutil
import ssl
import sys
import tempfile
import unittest

import mail_peer
import netns
import msgids
import quorvan_server as qs
import qvclient as qv

ARGS, REST = qs.parse_args()
NETNS_MARK = "QV_MAIL_SECURITY_NETNS"
STARTED = "SCRIPT::open"
PASSWORD = "pw-Secret-4711"
UNITS = "[Pumpe]\nEis_Typ=1\nAddr_Write=1:0:1\n"


def mail_file(host, port, security, ca_file="", password=PASSWORD):
    return ("[Global]\nUseIte=1\nUseWestnet=0\nMailSmtpSvr=%s\nMailserverPort=%d\nMailserverSecurity=%d\n"
            "MailserverCAFile=%s\nUser=alarm\nPassword=%s\n\n"
            "[Mail_0]\nTyp=3\nSleeptime=0\nAddrSender=server@example.org\nAddrTo=ops@example.org\n"
            "Subject=Alarm\nBody=Pumpe\nEIBUnit=Pumpe\n" % (host, port, security, ca_file, password))


@unittest.skipUnless(mail_peer.HAVE_AIOSMTPD and mail_peer.HAVE_OPENSSL, "needs python3-aiosmtpd and openssl")
class MailAccountOverTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs_dir = tempfile.mkdtemp(prefix="qv_mail_certs_")
        cls.certs = mail_peer.make_certificates(cls.certs_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs_dir, ignore_errors=True)

    def server_context(self, cert="cert", key="key"):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(self.certs[cert], self.certs[key])
        return ctx

    def run_mail(self, mail_ini, smtp_port, **smtp_kwargs):
        """Starts the SMTP server and quorvan4, triggers one alarm mail and
        waits for its outcome; returns (inbox, quorvan4's log)."""
        inbox = mail_peer.Inbox(password=PASSWORD.encode())
        smtp = mail_peer.controller(inbox, smtp_port, **smtp_kwargs)
        smtp.start()
        base = qs.make_base_dir({"config_default/quorvan_eib_units.ini": UNITS,
                                 "config_default/quorvan_mail.ini": mail_ini})
        shutil.copy(self.certs["ca"], os.path.join(base, "config_default", "test_ca.pem"))
        port = qs.free_port()
        server = qs.QuorvanServer(ARGS.binary, base, ["-d", "-port", str(port)]).start()
        try:
            self.assertTrue(server.wait_for(STARTED, 30), server.tail())
            panel = qv.connect(port).served()
            panel.send(msgids.NetVar, qv.netvar((1, 0, 1), 1))
            self.assertTrue(qs.wait_until(lambda: server.count("MAILD::Mail was send successfully")
                                          or server.count("MAILD::Error:")), server.tail())
            panel.close()
            return inbox, server.log()
        finally:
            server.stop()
            smtp.stop()
            qs.remove_base_dir(base)

    def test_the_password_goes_only_inside_checked_tls(self):
        # (what, MailSmtpSvr, port, CA file, server's TLS, error or None)
        p = qs.free_port()
        cases = [
            ("STARTTLS, certificate for the host name", "localhost", p, "test_ca.pem",
             dict(tls_context=self.server_context(), require_starttls=True), None),
            ("STARTTLS, certificate for another host", "127.0.0.1", p, "test_ca.pem",
             dict(tls_context=self.server_context("other_cert", "other_key"), require_starttls=True),
             "TLS handshake failed (certificate not accepted: IP address mismatch)"),
            ("STARTTLS, a CA the system's store does not hold", "localhost", p, "",
             dict(tls_context=self.server_context(), require_starttls=True),
             "TLS handshake failed (certificate not accepted: unable to get local issuer certificate)"),
            ("no STARTTLS offered (or stripped on the way)", "localhost", p, "test_ca.pem",
             dict(auth_require_tls=False), "Server does not offer STARTTLS, nothing was sent"),
        ]
        if netns.inside(NETNS_MARK):  # port 465 needs the namespace's root
            # aiosmtpd counts only STARTTLS as TLS for its own AUTH rule; the
            # log-in's record checks the connection itself.
            cases.append(("TLS from the first byte on port 465", "127.0.0.1", 465, "test_ca.pem",
                          dict(ssl_context=self.server_context(), auth_require_tls=False), None))
        for what, host, port, ca_file, smtp_kwargs, error in cases:
            with self.subTest(what):
                inbox, log = self.run_mail(mail_file(host, port, 1, ca_file), port, **smtp_kwargs)
                self.assertNotIn(PASSWORD, log)
                if error is None:
                    self.assertEqual(inbox.count(), 1, log[-3000:])
                    self.assertEqual(inbox.logins, [(b"alarm", True, True)])
                else:
                    self.assertIn("MAILD::Error: " + error, log)
                    self.assertEqual(inbox.logins, [])
                    self.assertEqual(inbox.count(), 0)

    def test_a_refused_login_shows_the_servers_reply_and_never_the_password(self):
        p = qs.free_port()
        inbox, log = self.run_mail(mail_file("127.0.0.1", p, 0, password="wrong-" + PASSWORD), p,
                                   auth_require_tls=False)
        self.assertEqual(inbox.logins, [(b"alarm", False, False)])
        self.assertIn("MAILD::Error: Bad login or password (server said: 535 5.7.8 Authentication credentials "
                      "invalid)", log)
        self.assertNotIn(PASSWORD, log)


if __name__ == "__main__":
    netns.run_in_namespace(NETNS_MARK, lambda: unittest.main(argv=[sys.argv[0]] + REST))
