#!/usr/bin/python3
"""The alarm mail while its SMTP server is down.

The real quorvan4 sends its alarm mails to Debian's aiosmtpd on loopback,
inside a private network namespace when this runs as root. The SMTP server
is down for --down seconds (default 60), and --mails alarm mails (default
6) are triggered evenly over that time by a panel writing the watched unit
(each write a mail: trigger mode 3, no lock time). Then the server comes
back. Reported: how many mails arrived, each one's delay from its trigger
to its arrival, the tries quorvan4 logged, and the mails it gave up. With
--restart, quorvan4 is stopped (SIGTERM) once every mail is triggered,
while the server is still down, and started again: its exit status, the
mails its spool file kept and the mails the new start took from it are
reported too.

Run by hand: bench/faults/mail_server_down.py --binary BUILD/quorvan4
[--down 60] [--mails 6] [--wait 600] [--restart] [--smoke]. Needs
python3-aiosmtpd. Exit code 0 when every mail arrived.
"""
import argparse
import email
import os
import re
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "services", "maild"))
import mail_peer  # noqa: E402
import msgids  # noqa: E402
import netns  # noqa: E402
import quorvan_server as qs  # noqa: E402
import qvclient as qv  # noqa: E402

NETNS_MARK = "QV_MAIL_BENCH_NETNS"
STARTED = "SCRIPT::open"
UNITS = "[Alarm]\nEis_Typ=9\nAddr_Write=1:3:1\n"
PASSWORD = "bench-pw"


def log(msg):
    print(msg, flush=True)


def mail_file(port):
    return ("[Global]\nUseIte=1\nUseWestnet=0\nMailSmtpSvr=127.0.0.1\nMailserverPort=%d\nUser=alarm\n"
            "Password=%s\n\n[Mail_0]\nTyp=3\nSleeptime=0\nAddrSender=server@example.org\nAddrTo=ops@example.org\n"
            "Subject=Alarm\nBody=Bench\nEIBUnit=Alarm\n" % (port, PASSWORD))


def arrived(inbox):
    """{value written: arrival (monotonic s)} of the mails in the inbox."""
    out = {}
    with inbox.lock:
        mails = list(inbox.mails)
        stamps = list(inbox.stamps)
    for (_, _, _, content), stamp in zip(mails, stamps):
        body = email.message_from_bytes(content).get_payload()
        m = re.search(r"Wert: (\d+)\.00", body if isinstance(body, str) else "")
        if m:
            out[int(m.group(1))] = stamp
    return out


class StampedInbox(mail_peer.Inbox):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.stamps = []

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.stamps.append(time.monotonic())
        return await super().handle_DATA(server, session, envelope)


def run(a):
    smtp_port = qs.free_port()
    base = qs.make_base_dir({"config_default/quorvan_eib_units.ini": UNITS,
                             "config_default/quorvan_mail.ini": mail_file(smtp_port)})
    port = qs.free_port()
    inbox = StampedInbox(password=PASSWORD.encode())
    smtp = None
    try:
        server = qs.start_server(os.path.abspath(a.binary), base, ["-port", str(port)], ready=STARTED)
        panel = qv.connect(port).served()
        t0 = time.monotonic()
        triggered = {}
        step = a.down / a.mails
        for k in range(1, a.mails + 1):
            time.sleep(max(0.0, t0 + (k - 1) * step - time.monotonic()))
            triggered[k] = time.monotonic()
            panel.send(msgids.NetVar, qv.netvar_value((1, 3, 1), k, 9))
        lines = []  # the log of every run of quorvan4
        if a.restart:
            server.wait_for("(%d waiting)" % a.mails, max(10.0, a.down))
            panel.close()
            server.signal(signal.SIGTERM)
            code = server.wait_exit(60)
            spool = os.path.join(base, "quorvan_mail_spool.ini")
            kept = 0
            if os.path.exists(spool):
                with open(spool, encoding="utf-8") as f:
                    kept = sum(line.startswith("[Mail_") for line in f)
            lines += server.output()
            server = qs.start_server(os.path.abspath(a.binary), base, ["-port", str(port)], ready=STARTED)
            taken = server.wait_for("mails from the spool", 10)
            log("stopped at %.0f s with exit status %s, %d mails kept in the spool; the new start %s" % (
                time.monotonic() - t0, code, kept, "took them" if taken else "took none"))
            panel = qv.connect(port).served()
        time.sleep(max(0.0, t0 + a.down - time.monotonic()))
        smtp = mail_peer.controller(inbox, smtp_port, auth_require_tls=False)
        smtp.start()
        back = time.monotonic()
        log("server down %.0f s, %d mails triggered, server back at %.0f s" % (a.down, a.mails, back - t0))
        qs.wait_until(lambda: len(arrived(inbox)) >= a.mails, timeout=a.wait, interval=0.2)
        got = arrived(inbox)
        for k in sorted(triggered):
            if k in got:
                log("  mail %d: triggered at %5.1f s, arrived at %5.1f s, delay %5.1f s, %4.1f s after the server "
                    "came back" % (k, triggered[k] - t0, got[k] - t0, got[k] - triggered[k], got[k] - back))
            else:
                log("  mail %d: triggered at %5.1f s, lost" % (k, triggered[k] - t0))
        lines += server.output()

        def count(text):
            return sum(text in line for line in lines)
        log("arrived %d of %d; error lines %d, retries %d, given up %d; the password in the log: %s" % (
            len(got), a.mails, count("MAILD::Error:"), count("MAILD::Retrying the mail"),
            count("MAILD::Giving up the mail"), "yes" if any(PASSWORD in line for line in lines) else "no"))
        panel.close()
        return 0 if len(got) == a.mails else 1
    finally:
        qs.end_started()  # the first run too, when a restart found it still running
        if smtp:
            smtp.stop()
        qs.remove_base_dir(base)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", required=True, help="the quorvan4 program to measure")
    p.add_argument("--down", type=float, default=60.0, help="seconds the SMTP server is down (default 60)")
    p.add_argument("--mails", type=int, default=6, help="alarm mails triggered while it is down (default 6)")
    p.add_argument("--wait", type=float, default=600.0, help="seconds to wait for them after it is back")
    p.add_argument("--smoke", action="store_true",
                   help="down 2 s, 2 mails, 60 s to wait (about 15 s): shows that the driver still runs")
    p.add_argument("--restart", action="store_true", help="stop quorvan4 and start it again while the server is down")
    a = p.parse_args()
    if a.smoke:
        a.down, a.mails, a.wait = 2.0, 2, 60.0
    if not mail_peer.HAVE_AIOSMTPD:
        sys.exit("python3-aiosmtpd is missing (apt-get install python3-aiosmtpd)")
    code = {}
    netns.run_in_namespace(NETNS_MARK, lambda: code.setdefault("rc", run(a)))
    return code.get("rc", 1)


if __name__ == "__main__":
    sys.exit(main())
