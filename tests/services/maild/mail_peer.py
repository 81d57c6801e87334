"""The SMTP peer of the mail end-to-end tests: Debian's aiosmtpd with an
inbox that keeps every mail, an AUTH LOGIN check that records each log-in
and whether it came through TLS, a test CA with server certificates made
by the openssl program.
"""
import logging
import os
import shutil
import subprocess
import threading

try:
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword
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


def controller(inbox, port, **kwargs):
    """An aiosmtpd server on 127.0.0.1:port for the inbox (not started)."""
    return Controller(inbox, hostname="127.0.0.1", port=port, authenticator=inbox.authenticator, **kwargs)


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


