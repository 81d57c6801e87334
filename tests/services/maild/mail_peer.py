"""The SMTP peers of the mail end-to-end tests: Debian's aiosmtpd with an
inbox that keeps every mail, an AUTH LOGIN check that records each log-in
and whether it came through TLS, the same server answering every step
late, one that refuses every recipient for now, a peer that takes the
connection and never answers, and a test CA with server certificates made
by the openssl program.
"""
import asyncio
import logging
import os
import shutil
import subprocess
import threading

import tcp_listener

try:
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword
    HAVE_AIOSMTPD = True
except ImportError:
    HAVE_AIOSMTPD = False

HAVE_OPENSSL = shutil.which("openssl") is not None
# aiosmtpd logs every refused handshake with its trace: the tests refuse on
# purpose.
logging.getLogger("mail.log").setLevel(logging.CRITICAL)


class Inbox:
    """Stores every mail the SMTP server takes, and every log-in tried."""

    def __init__(self, login=b"alarm", password=b""):
        self.mails = []
        self.logins = []  # (login, password ok, came through TLS)
        self.lock = threading.Condition()
        self.login = login
        self.password = password

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.mails.append((session.authenticated, envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
            self.lock.notify_all()
        return "250 OK"

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "LOGIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login == self.login and auth_data.password == self.password)
        tls = server.transport is not None and server.transport.get_extra_info("ssl_object") is not None
        with self.lock:
            self.logins.append((auth_data.login if isinstance(auth_data, LoginPassword) else None, ok, tls))
        return AuthResult(success=ok, handled=False)

    def count(self):
        with self.lock:
            return len(self.mails)

    def wait(self, n, timeout=20):
        """True once the server has taken n mails, False after timeout."""
        with self.lock:
            return self.lock.wait_for(lambda: len(self.mails) >= n, timeout)


class RefusingInbox(Inbox):
    """Refuses every recipient for now (451): the mail is to come back."""

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        return "451 4.3.0 try again later"


def controller(inbox, port, reply_delay=0.0, **kwargs):
    """An aiosmtpd server on 127.0.0.1:port for the inbox (not started);
    with reply_delay, every reply (the greeting too) comes that many
    seconds late."""
    if reply_delay <= 0:
        return Controller(inbox, hostname="127.0.0.1", port=port, authenticator=inbox.authenticator, **kwargs)

    class SlowSMTP(SMTP):
        async def push(self, status):
            await asyncio.sleep(reply_delay)
            await super().push(status)

    class SlowController(Controller):
        def factory(self):
            return SlowSMTP(self.handler, **self.SMTP_kwargs)

    return SlowController(inbox, hostname="127.0.0.1", port=port, authenticator=inbox.authenticator, **kwargs)


class HungPeer(tcp_listener.Listener):
    """Takes every connection on the port and never says a word."""

    def __init__(self, port):
        self.lock = threading.Condition()
        self.count = 0
        super().__init__(port)

    def handle(self, conn):
        with self.lock:
            self.count += 1
            self.lock.notify_all()
        with conn:
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass

    def wait(self, n, timeout=30):
        """True once n connections came."""
        with self.lock:
            return self.lock.wait_for(lambda: self.count >= n, timeout)


def make_certificates(folder, names=("DNS:localhost", "IP:127.0.0.1"), other="DNS:other.example"):
    """A test CA and two server certificates signed by it, one for `names`
    and one for `other`; returns the paths {ca, cert, key, other_cert,
    other_key}."""
    p = {k: os.path.join(folder, k + ".pem") for k in ("ca", "ca_key", "cert", "key", "other_cert", "other_key")}

    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=qv test CA",
        "-keyout", p["ca_key"], "-out", p["ca"])
    for cert, key, san in (("cert", "key", ",".join(names)), ("other_cert", "other_key", other)):
        csr = os.path.join(folder, cert + ".csr")
        ext = os.path.join(folder, cert + ".ext")
        with open(ext, "w", encoding="ascii") as f:
            f.write("subjectAltName=%s\n" % san)
        run("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=qv test server", "-keyout", p[key],
            "-out", csr)
        run("x509", "-req", "-in", csr, "-CA", p["ca"], "-CAkey", p["ca_key"], "-CAcreateserial", "-days", "2",
            "-extfile", ext, "-out", p[cert])
    return p


