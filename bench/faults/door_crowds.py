#!/usr/bin/python3
"""Crowds at the doors: whether the rightful master, user or device gets in
while others hold the slots of the client port, the web app and the Modbus
slave.

The real quorvan4 in a private network namespace of its own, one for each
case (port 502, and no connection of a case before lingers in the next),
every peer on its loopback, each "host" a 127.x address of its own.

  modbus-16       16 hosts each open one connection to port 502 and read
                  once, then once a minute; mbpoll (a master that connects
                  for each poll) polls every 2 s for 60 s: polls answered.
  modbus-frames   the same 16, and each sends a 6-byte frame without a
                  function code (it gets no answer) every 55 s; mbpoll
                  every 5 s for 150 s (--frames-seconds).
  modbus-churn4   4 hosts, 4 threads each, connect, read once, hold the
  modbus-churn8   connection a second and connect again (8 hosts, 2
                  threads each); after 5 s mbpoll polls 10 times, one a
                  second: polls answered.
  modbus-reinit   4 masters connected and served; the slave's file
                  changes, so the slave closes and starts again; mbpoll
                  every 0.5 s from the reload line: seconds until the first
                  answer, connects refused meanwhile, and the lines "ERROR
                  BIND TO PORT" (--reinit-runs runs).
  web-flood       root's phone holds its earlier connection; 64 hosts
                  connect 100 times a second in all to the web app, sending
                  nothing; the phone logs in again 45 times, each after a
                  pause of 50 ms behind the upgrade: log-ins that got in.
  web-fresh       the same without the earlier connection.
  client-flood    a panel holds its earlier connection; 128 hosts connect
                  50 times a second in all to the client port, sending
                  nothing; the panel logs in 39 times, each time asking for
                  the version first and sending its password 50 ms after the
                  answer: log-ins that got in.
  client-fresh    the same without the earlier connection.
  web-users       40 wall panels logged in as root from 4 hosts; a user
                  with one switch control logs in 64 times from 4 others:
                  his log-ins that got in and were refused, root's panels
                  closed, and how many of 8 of root's panels that
                  reconnect (the closed ones, else 8 that close on their
                  own) are refused.
  modbus-busy2    a master polls every second on 2 (4) connections of its
  modbus-busy4    host beside 14 (12) hosts of one connection each that
                  read every 4 s, and newcomers of 3 other hosts that
                  connect, read once and leave, one every 5/3 s, for 60 s:
                  the master's reads answered, connections lost (and when
                  first), reconnects refused.
  web-journal250  the user with one switch in a loop from 250 (1,000,
  web-journal1000 4,000) addresses, 8 at a time: log in, write to a unit
  web-journal4000 not on his pages, leave; root holds 56 panels from 4
                  hosts, logs in from 5 more addresses and another user
                  3 times meanwhile: the lines of 30 s, and whether
                  root's refusals and root's panels that gave way are
                  named.
  web-delayed     strangers from 64 hosts, 50 a second, each sending a
                  wrong log-in at once, so their addresses wait out their
                  delays; root's phone (which has logged in before) logs
                  in 41 times, 50 ms after each upgrade: log-ins in.
  web-delayed-slow the same with 5 strangers a second from 16 hosts, each
                  held 10 s, against an app that waits 3 s before its
                  log-in, 20 times.
  client-delayed  the same at the client port: 128 hosts, 50 a second, a
                  wrong password each; the panel logs in 40 times.
  api-push-tcp    a program that only takes the text API's pushes; after
                  40 pushes, 8 silent connections of its own host: the
                  pushes of the next 40 writes that reach it.
  api-push-udp    the same over UDP: after its one command, 17 datagrams
                  that are no command from other ports of its address.
  restart-stop    4 masters and 8 panels connected; the server stops
  restart-kill    (SIGTERM, or SIGKILL as a crash) and starts again at
                  once: seconds until port 502 and the client port answer
                  (from the start, its own start-up included), and the
                  "ERROR BIND TO PORT" lines (--restart-runs runs).
  client-cap      256 panels logged in; one more with the right password:
                  what it hears before the close, and the refusal line;
  client-cap-open the same at a server without a password.

Run by hand: bench/faults/door_crowds.py --binary BUILD/quorvan4
[--case modbus-16 ...] [--json out.json] [--smoke]. Needs root (a network
namespace) and mbpoll; --smoke runs every case once with small figures
(exit code 77 without a namespace).
"""
import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import msgids  # noqa: E402
import door_crowd  # noqa: E402
from door_crowd import ConnectFlood, connect_from, ended, exchange, mbpoll_read, read_request, ws_open  # noqa: E402
import netns  # noqa: E402
import quorvan_server as qs  # noqa: E402
import qvclient as qv  # noqa: E402

NETNS_MARK = "QV_DOOR_CROWDS_NETNS"
CASES = ("modbus-16", "modbus-frames", "modbus-churn4", "modbus-churn8", "modbus-reinit", "web-flood", "web-fresh",
         "client-flood", "client-fresh", "web-users", "modbus-busy2", "modbus-busy4", "web-journal250",
         "web-journal1000", "web-journal4000", "web-delayed", "web-delayed-slow", "client-delayed", "api-push-tcp",
         "api-push-udp", "restart-stop", "restart-kill", "client-cap", "client-cap-open")
PASSWORD = "s3cret-pw"
UNITS = ("[S16]\nEis_Typ=10\nAddr_Write=7:0:0\n\n[Light]\nEis_Typ=1\nAddr_Write=1:0:1\n\n"
         "[Count]\nEis_Typ=14\nAddr_Write=1:0:2\n")
SLAVE_INI = "[Global]\nm_use_it=1\n[unit_0]\nregister_addr=2\nfunction_code=3\neib_unit=S16\n"
# Page 1: one switch; the user "tom" sees only it.
DIALOG = "[Control_0]\nUseIt=1\nTyp=1\nName=Light\nAndroidPage=1\nEib_Unit_Name=Light\n"
PHONE = "127.0.0.2"


def log(msg):
    print(msg, flush=True)


def start(binary, webapp=False, api=None, password=PASSWORD):
    """The server; `api`: the text API over "tcp" or "udp" on the port
    returned in the web app's place."""
    files = {"config_default/quorvan_eib_units.ini": UNITS,
             "config_default/quorvan_modbus_slave.ini": SLAVE_INI,
             "config_default/quorvan_dlg_0.ini": DIALOG,
             "config_default/quorvan_network.ini": "[Network]\nCryptoMode=0\nPW_Server=%s\n" % password}
    ws_port = qs.free_port(socket.SOCK_DGRAM if api == "udp" else socket.SOCK_STREAM)
    if webapp:
        files["config_default/quorvan_webapp.ini"] = (
            "[Global]\nm_use_it=1\nm_port=%d\nm_str_passwd=%s\n"
            "[unit_0]\nuse_it=1\nm_str_username=tom\nm_str_passwd=pw\nm_str_pages=1\n"
            "[unit_1]\nuse_it=1\nm_str_username=ann\nm_str_passwd=pw\nm_str_pages=1\n" % (ws_port, PASSWORD))
    if api:
        files["config_default/quorvan_api.ini"] = "[Global]\nm_use_it=1\nm_port=%d\nm_protokoll_net=%d\n" % (
            ws_port, api == "udp")
    base = qs.make_base_dir(files)
    qv.write_key_file(base)
    port = qs.free_port()
    server = qs.start_server(binary, base, ["-port", str(port)])
    assert server.wait_for("MODBUS_SLAVE::listening on", 30), server.tail(40)
    if webapp:
        assert qs.wait_until(lambda: server.count("WEBAPP::READ CONTROLS...OK") or server.count("Read Controls ok"),
                             30), server.tail(40)
        qs.connect_tcp(ws_port).close()
    if api:
        assert server.wait_for("API::listening on", 30) or server.wait_for("thread_socket_read_udp - enter", 30)
    return base, server, port, ws_port


def connect(port, source, timeout=10):
    return connect_from(port, source, timeout)


def mbpoll(timeout_s=1):
    text = mbpoll_read(timeout_s)
    return "answered" if "[2]: \t" in text else ("refused" if "refused" in text else "no answer")


def polls(count, every_s):
    """mbpoll `count` times, one every `every_s`: how many were answered."""
    answered = 0
    for _ in range(count):
        t = time.monotonic()
        answered += mbpoll() == "answered"
        time.sleep(max(0.0, every_s - (time.monotonic() - t)))  # the master's pace
    return answered


# ---------------------------------------------------------------- web app

def ws_log_in(s, user="root", passwd=PASSWORD):
    return door_crowd.ws_log_in(s, user, passwd)


# ---------------------------------------------------------------- cases

def case_modbus_16(binary, a, frames):
    base, server, _, _ = start(binary)
    try:
        held = []
        for i in range(16):
            s = connect(502, "127.0.4.%d" % (1 + i))
            held.append(s)
            exchange(s, read_request(i))
        seconds, every = (a.frames_seconds, 5.0) if frames else (a.poll_seconds, 2.0)
        stop = threading.Event()

        def crowd():
            t0 = time.monotonic()
            next_read, next_frame = t0 + 60, t0 + 55
            while not stop.wait(0.5):
                now = time.monotonic()
                if now >= next_read:
                    next_read += 60
                    for i, s in enumerate(held):
                        try:
                            exchange(s, read_request(i))
                        except OSError:
                            pass
                if frames and now >= next_frame:
                    next_frame += 55
                    for s in held:
                        try:
                            s.sendall(struct.pack(">HHH", 0, 0, 0))
                        except OSError:
                            pass
        t = threading.Thread(target=crowd, daemon=True)
        t.start()
        n = int(seconds / every)
        answered = polls(n, every)
        stop.set()
        t.join()
        for s in held:
            s.close()
        return {"polls": n, "answered": answered}
    finally:
        qs.end_run(base, server)


def case_modbus_churn(binary, a, hosts):
    base, server, _, _ = start(binary)
    try:
        stop = threading.Event()
        reads = []

        def churn(source):
            while not stop.is_set():
                try:
                    s = connect(502, source, timeout=2)
                except OSError:
                    continue
                try:
                    if len(exchange(s, read_request(0))) == 11:
                        reads.append(1)
                        stop.wait(1.0)
                except OSError:
                    pass
                finally:
                    s.close()
        threads = [threading.Thread(target=churn, args=("127.0.5.%d" % (1 + i % hosts),), daemon=True)
                   for i in range(16)]
        for t in threads:
            t.start()
        time.sleep(a.warm_seconds)  # the churn fills the slots
        answered = polls(a.churn_polls, 1.0)
        stop.set()
        for t in threads:
            t.join()
        return {"polls": a.churn_polls, "answered": answered, "crowd_reads": len(reads)}
    finally:
        qs.end_run(base, server)


def case_modbus_reinit(binary, a):
    base, server, _, _ = start(binary)
    runs = []
    try:
        path = os.path.join(base, "config_default", "quorvan_modbus_slave.ini")
        for r in range(a.reinit_runs):
            held = []
            for i in range(4):
                s = connect(502, "127.0.6.%d" % (1 + i))
                held.append(s)
                exchange(s, read_request(i))
            reloads = server.count("quorvan_modbus_slave.ini changed, reloading...")
            binds = server.count("ERROR BIND TO PORT")
            qs.touch_later(path, 10 + 100 * r)
            assert server.wait_for("quorvan_modbus_slave.ini changed, reloading...", 30, times=reloads + 1)
            t0, refused, first = time.monotonic(), 0, None
            while time.monotonic() - t0 < a.reinit_seconds:
                result = mbpoll(1)
                if result == "answered":
                    first = time.monotonic() - t0
                    break
                refused += result == "refused"
                time.sleep(0.5)  # the master's pace
            for s in held:
                s.close()
            runs.append({"first_answer_s": None if first is None else round(first, 2), "refused": refused,
                         "bind_lines": server.count("ERROR BIND TO PORT") - binds})
            log("    run %d: %s" % (r + 1, runs[-1]))
        return {"runs": runs}
    finally:
        qs.end_run(base, server)


def case_web_flood(binary, a, earlier):
    base, server, _, ws_port = start(binary, webapp=True)
    try:
        keep = None
        if earlier:
            keep = ws_open(ws_port, PHONE)
            assert ws_log_in(keep) == "true"
        flood = ConnectFlood(lambda source: connect(ws_port, source, timeout=2), ["127.6.0.%d" % (1 + i) for i in range(64)],
                             a.web_rate)
        time.sleep(a.warm_seconds)
        got_in = 0
        for _ in range(a.web_tries):
            try:
                s = ws_open(ws_port, PHONE)
                time.sleep(0.05)  # the phone's pause behind the upgrade
                got_in += ws_log_in(s) == "true"
                s.close()
            except OSError:
                pass
        flood.stop()
        if keep:
            keep.close()
        return {"tries": a.web_tries, "got_in": got_in, "flood_connections": flood.opened,
                "cut_off_lines": server.count("log-in at user root unfinished")}
    finally:
        qs.end_run(base, server)


def panel_log_ins(port, flood, tries):
    """The panel logs in `tries` times, asking for the version first and
    sending its password once two more strangers of the flood came: the
    log-ins that got in."""
    got_in = 0
    for _ in range(tries):
        try:
            c = qv.connect(port, source=PHONE, timeout=5)
            c.send(msgids.ReqVersion)
            c.wait_for(msgids.ReqVersion_Ok, 10)
            opened = flood.opened
            qs.wait_until(lambda: flood.opened >= opened + 2, 10)
            got_in += c.check_password(PASSWORD, 10) == msgids.CheckPassword_Ok
            c.close()
        except (OSError, ConnectionError):
            pass
    return got_in


def case_client_flood(binary, a, earlier):
    base, server, port, _ = start(binary)
    try:
        keep = None
        if earlier:
            keep = qv.connect(port, source=PHONE)
            assert keep.check_password(PASSWORD) == msgids.CheckPassword_Ok
        flood = ConnectFlood(lambda source: connect(port, source, timeout=2),
                             ["127.7.%d.%d" % (1 + i // 100, 1 + i % 100) for i in range(128)], a.client_rate)
        time.sleep(a.warm_seconds)
        got_in = panel_log_ins(port, flood, a.client_tries)
        flood.stop()
        if keep:
            keep.close()
        return {"tries": a.client_tries, "got_in": got_in, "flood_connections": flood.opened}
    finally:
        qs.end_run(base, server)


def root_panels(ws_port, count):
    """`count` wall panels logged in as root from 4 hosts."""
    root = []
    for i in range(count):
        s = ws_open(ws_port, "127.0.8.%d" % (1 + i % 4))
        assert ws_log_in(s) == "true", i
        root.append(s)
    return root


def case_web_users(binary, a):
    base, server, _, ws_port = start(binary, webapp=True)
    try:
        root = root_panels(ws_port, 40)
        answers = []
        tom = []
        for i in range(64):
            try:
                s = ws_open(ws_port, "127.0.9.%d" % (1 + i % 4))
            except OSError:
                answers.append("closed")  # refused at the accept
                continue
            answer = ws_log_in(s, "tom", "pw")
            answers.append(answer)
            if answer == "true":
                tom.append(s)
            else:
                s.close()
        time.sleep(1)  # the closes reach the panels
        closed = [i for i, s in enumerate(root) if ended(s)]
        again = closed or list(range(8))
        for i in again:
            root[i].close()
        time.sleep(0.5)  # their connections end at the server
        refused = 0
        for i in again:
            s = ws_open(ws_port, "127.0.8.%d" % (1 + i % 4))
            refused += ws_log_in(s) != "true"
            s.close()
        for s in root + tom:
            s.close()
        return {"tom_in": answers.count("true"), "tom_refused": len(answers) - answers.count("true"),
                "root_closed": len(closed), "root_reconnects": len(again), "root_reconnects_refused": refused}
    finally:
        qs.end_run(base, server)


def case_modbus_busy(binary, a, conns):
    """A master polling every second on `conns` connections of its own host
    beside a crowd of 16 - conns hosts, one connection each, reading every
    4 s, and newcomers of 3 other hosts that connect, read once and leave
    (one every 5/3 s): the master's reads answered, connections lost and
    reconnects refused."""
    base, server, _, _ = start(binary)
    try:
        master = []
        for i in range(conns):
            s = connect(502, PHONE, timeout=2)
            exchange(s, read_request(i))
            master.append(s)
        crowd = []
        for i in range(16 - conns):
            s = connect(502, "127.0.4.%d" % (1 + i), timeout=2)
            exchange(s, read_request(i))
            crowd.append(s)
        stop = threading.Event()
        newcomers = {"in": 0, "refused": 0}

        def crowd_reads():
            k = 0
            while not stop.wait(4.0 / len(crowd)):  # each every 4 s
                try:
                    exchange(crowd[k % len(crowd)], read_request(k))
                except OSError:
                    pass
                k += 1

        def newcomer():
            k = 0
            while not stop.wait(5.0 / 3):
                try:
                    s = connect(502, "127.0.10.%d" % (1 + k % 3), timeout=2)
                    newcomers["in" if len(exchange(s, read_request(k))) == 11 else "refused"] += 1
                    s.close()
                except OSError:
                    newcomers["refused"] += 1
                k += 1
        threads = [threading.Thread(target=f, daemon=True) for f in (crowd_reads, newcomer)]
        for t in threads:
            t.start()
        alive = [True] * conns
        reads = answered = lost = refused = 0
        first_lost = None
        t0 = time.monotonic()
        while time.monotonic() - t0 < a.busy_seconds:
            t = time.monotonic()
            for i in range(conns):
                if not alive[i]:
                    # The master connects again.
                    master[i].close()
                    try:
                        master[i] = connect(502, PHONE, timeout=2)
                    except OSError:
                        refused += 1
                        continue
                reads += 1
                try:
                    ok = len(exchange(master[i], read_request(i))) == 11
                except OSError:
                    ok = False
                answered += ok
                if alive[i] and not ok:
                    lost += 1
                    first_lost = first_lost or round(time.monotonic() - t0, 1)
                elif not alive[i] and not ok:
                    refused += 1
                alive[i] = ok
            time.sleep(max(0.0, 1.0 - (time.monotonic() - t)))  # the master's pace
        stop.set()
        for t in threads:
            t.join()
        for s in master + crowd:
            s.close()
        return {"reads": reads, "answered": answered, "connections_lost": lost, "first_lost_s": first_lost,
                "reconnects_refused": refused, "newcomers_in": newcomers["in"],
                "newcomers_refused": newcomers["refused"]}
    finally:
        qs.end_run(base, server)


def case_web_journal(binary, a, count):
    """A user with one switch (tom) in a loop from `count` addresses, 8 at a
    time: connect, log in, write to a unit not on his pages (refused),
    leave; 56 panels of root from 4 hosts hold their slots. Meanwhile root
    logs in from 5 new addresses and ann, who holds nothing, 3 times: the
    lines of the 30 s, and whether root's refusals and root's panels that
    gave way are named."""
    base, server, _, ws_port = start(binary, webapp=True)
    try:
        root = root_panels(ws_port, 56)
        addresses = door_crowd.hosts(count, first=20)
        stop = threading.Event()
        tally = {"tom_in": 0, "tom_refused": 0}
        write = door_crowd.ws_frame({"cmd": "cmd_knx_write", "addr": "7/0/0", "value": "1"})
        ping = door_crowd.ws_frame({"cmd": "cmd_request_config_page", "num_page": "99"})

        def tom(k):
            i = k
            while not stop.is_set():
                try:
                    s = ws_open(ws_port, addresses[i % count], timeout=5)
                    answer = ws_log_in(s, "tom", "pw")
                    tally["tom_in" if answer == "true" else "tom_refused"] += 1
                    if answer == "true":
                        door_crowd.ws_until(s, write + ping, b'"start":"false"')  # once the write is refused
                    s.close()
                except OSError:
                    pass
                i += 8
        t0 = time.monotonic()
        before = len(server.output())
        threads = [threading.Thread(target=tom, args=(k,), daemon=True) for k in range(8)]
        for t in threads:
            t.start()
        root_refused = ann_in = 0
        others = []
        for step in range(8):
            time.sleep(max(0.0, t0 + a.journal_seconds * (step + 1) / 9 - time.monotonic()))  # spread over the run
            if step < 5:
                s = ws_open(ws_port, "127.0.9.%d" % (1 + step), timeout=5)
                root_refused += ws_log_in(s) != "true"
            else:
                s = ws_open(ws_port, "127.0.9.%d" % (10 + step), timeout=5)
                ann_in += ws_log_in(s, "ann", "pw") == "true"
            others.append(s)
        time.sleep(max(0.0, t0 + a.journal_seconds - time.monotonic()))
        lines = len(server.output()) - before
        stop.set()
        for t in threads:
            t.join()
        closed = sum(ended(s) for s in root)
        for s in root + others:
            s.close()
        return {"addresses": count, "lines": lines, "tom_in": tally["tom_in"], "tom_refused": tally["tom_refused"],
                "root_refused": root_refused, "root_refusal_lines": server.count("log-in of user root from 127.0.9."),
                "ann_in": ann_in, "root_panels_closed": closed,
                "root_gave_way_lines": server.count("of user root was idle longest and gives way")}
    finally:
        qs.end_run(base, server)


def stranger_log_in_web(ws_port):
    """A stranger of the web app that sends a wrong log-in at once."""
    frame = door_crowd.ws_frame({"cmd": "cmd_request_auth", "user": "root", "passwd": "guess"})

    def connect_and_guess(source):
        s = ws_open(ws_port, source, timeout=2)
        s.sendall(frame)
        return s
    return connect_and_guess


def stranger_log_in_client(port):
    """A stranger of the client port that sends a wrong password at once."""
    frame = qv.frame(msgids.CheckPassword, qv.text_field("guess"))

    def connect_and_guess(source):
        s = connect(port, source, timeout=2)
        s.sendall(frame)
        return s
    return connect_and_guess


def case_web_delayed(binary, a, rate, pause, tries, hosts, hold):
    """Strangers from `hosts` hosts, `rate` a second, each sending a wrong
    log-in at once and holding its connection `hold` s: their addresses
    soon wait out their delays. Root's phone logs in `tries` times, each
    `pause` seconds after the upgrade (it has logged in before): log-ins
    that got in."""
    base, server, _, ws_port = start(binary, webapp=True)
    try:
        s = ws_open(ws_port, PHONE)
        assert ws_log_in(s) == "true"  # the phone has logged in before
        s.close()
        flood = ConnectFlood(stranger_log_in_web(ws_port), ["127.6.0.%d" % (1 + i) for i in range(hosts)], rate,
                             hold)
        assert server.wait_for("are delayed after", 60), server.tail(40)
        got_in = 0
        for _ in range(tries):
            try:
                s = ws_open(ws_port, PHONE)
                time.sleep(pause)  # the phone's pause behind the upgrade
                got_in += ws_log_in(s) == "true"
                s.close()
            except OSError:
                pass
        flood.stop()
        return {"tries": tries, "got_in": got_in, "flood_connections": flood.opened}
    finally:
        qs.end_run(base, server)


def case_client_delayed(binary, a):
    """The same at the client port: strangers from 128 hosts, 50 a second,
    each sending a wrong password at once; the panel logs in 40 times,
    asking for the version first and sending its password once two more
    strangers came (it has logged in before)."""
    base, server, port, _ = start(binary)
    try:
        c = qv.connect(port, source=PHONE)
        assert c.check_password(PASSWORD) == msgids.CheckPassword_Ok  # the panel has logged in before
        c.close()
        flood = ConnectFlood(stranger_log_in_client(port),
                             ["127.7.%d.%d" % (1 + i // 100, 1 + i % 100) for i in range(128)], a.client_rate)
        assert server.wait_for("are delayed after", 60), server.tail(40)
        got_in = panel_log_ins(port, flood, a.delayed_tries)
        flood.stop()
        return {"tries": a.delayed_tries, "got_in": got_in, "flood_connections": flood.opened}
    finally:
        qs.end_run(base, server)


def pushes_to(sock, want, quiet=2.0):
    """How many pushes of 1/0/2 reach sock, up to `want`, until none came
    for `quiet` seconds."""
    count, data = 0, b""
    while count < want:
        sock.settimeout(quiet)
        try:
            part = sock.recv(65536)
        except OSError:
            break
        if not part:
            break
        data += part
        count = data.count(b"cmd_knx_write:1/0/2=")
    return min(count, want)


def case_api_push(binary, a, transport):
    """A program that only takes the text API's pushes: over TCP, 8 silent
    connections of its own host; over UDP, 17 datagrams that are no command
    from other ports of its address. A panel writes 1/0/2 40 times before
    and 40 times after: the pushes that reach the program."""
    base, server, port, api_port = start(binary, api=transport)
    try:
        panel = qv.connect(port, source=PHONE)
        assert panel.check_password(PASSWORD) == msgids.CheckPassword_Ok
        if transport == "tcp":
            program = connect(api_port, "127.0.0.1")
        else:
            program = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            program.bind(("127.0.0.1", 0))
            program.sendto(b"cmd_req_update:1", ("127.0.0.1", api_port))  # it becomes a sender
            assert qs.wait_until(lambda: program.recv(65536), 10)
        counts = []
        for phase in range(2):
            if phase == 1:
                extra = []
                for _ in range(a.push_crowd if transport == "tcp" else 17):
                    if transport == "tcp":
                        extra.append(connect(api_port, "127.0.0.1"))
                    else:
                        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        u.bind(("127.0.0.1", 0))
                        u.sendto(b"no command", ("127.0.0.1", api_port))
                        extra.append(u)
                time.sleep(0.5)  # the server takes them
            for v in range(a.push_writes):
                panel.send(msgids.NetVar, qv.netvar((1, 0, 2), 100 * phase + v, eis=14))
                time.sleep(0.02)  # the panel's pace: a push each
            counts.append(pushes_to(program, a.push_writes))
            if phase == 1:
                for e in extra:
                    e.close()
        program.close()
        panel.close()
        return {"pushes_before": counts[0], "pushes_after": counts[1], "writes": a.push_writes}
    finally:
        qs.end_run(base, server)


def case_restart(binary, a, kill):
    """4 Modbus masters and 8 panels connected and served; the server stops
    (SIGTERM, or SIGKILL as a crash) and starts again at once: the seconds
    until port 502 and the client port answer, and the bind-failure lines."""
    base, server, port, _ = start(binary)
    runs = []
    try:
        for r in range(a.restart_runs):
            masters = []
            for i in range(4):
                s = connect(502, "127.0.6.%d" % (1 + i))
                exchange(s, read_request(i))
                masters.append(s)
            panels = []
            for i in range(8):
                c = qv.connect(port, source="127.0.7.%d" % (1 + i))
                assert c.check_password(PASSWORD) == msgids.CheckPassword_Ok
                panels.append(c)
            server.signal(9 if kill else 15)
            server.wait_exit(30)
            for s in masters:
                s.close()
            for c in panels:
                c.close()
            t0 = time.monotonic()
            server = qs.QuorvanServer(binary, base, ["-port", str(port)]).start()
            first = {}
            while len(first) < 2 and time.monotonic() - t0 < a.restart_seconds:
                if "502" not in first and mbpoll(1) == "answered":
                    first["502"] = round(time.monotonic() - t0, 2)
                if "client" not in first:
                    try:
                        c = qv.QvClient(port, source=PHONE, timeout=1)
                        c.send(msgids.ReqVersion)
                        c.wait_for(msgids.ReqVersion_Ok, 2)
                        c.close()
                        first["client"] = round(time.monotonic() - t0, 2)
                    except (OSError, ConnectionError):
                        pass
                time.sleep(0.2)  # a master's and a panel's pace
            runs.append({"port_502_s": first.get("502"), "client_port_s": first.get("client"),
                         "bind_lines": server.count("ERROR BIND TO PORT")})
            log("    run %d: %s" % (r + 1, runs[-1]))
        return {"runs": runs}
    finally:
        qs.end_run(base, server)


def case_client_cap(binary, a, password):
    """256 panels logged in from 8 hosts; one more with the right password:
    what it hears before the close, and the refusal line."""
    base, server, port, _ = start(binary, password=password)
    try:
        held = []
        for i in range(256):
            c = qv.connect(port, source="127.0.11.%d" % (1 + i % 8))
            if password:
                assert c.check_password(PASSWORD) == msgids.CheckPassword_Ok, i
            else:
                c.served()
            held.append(c)
        c = qv.connect(port, source=PHONE)
        answer = "closed"
        try:
            c.send(msgids.ReqVersion)
            c.wait_for(msgids.ReqVersion_Ok, 10)
            answer = {msgids.CheckPassword_Ok: "109", msgids.CheckPassword_Error: "110"}[c.check_password(PASSWORD, 10)]
        except (OSError, ConnectionError):
            pass
        server.wait_for("refused", 10)
        line = [l for l in server.output() if "NETWORK_SVR::" in l and "refused" in l]
        for h in held + [c]:
            h.close()
        return {"answer": answer, "line": line[-1].split("NETWORK_SVR::", 1)[1] if line else None}
    finally:
        qs.end_run(base, server)


def run(binary, a, case):
    if case.startswith("modbus-busy"):
        return case_modbus_busy(binary, a, int(case[len("modbus-busy"):]))
    if case.startswith("web-journal"):
        return case_web_journal(binary, a, int(case[len("web-journal"):]) if not a.smoke else 20)
    if case == "web-delayed":
        return case_web_delayed(binary, a, 50, 0.05, a.web_tries - 4, 64, 2.0)
    if case == "web-delayed-slow":
        return case_web_delayed(binary, a, 5, a.slow_pause, a.slow_tries, 16, 10.0)
    if case == "client-delayed":
        return case_client_delayed(binary, a)
    if case.startswith("api-push-"):
        return case_api_push(binary, a, case[len("api-push-"):])
    if case.startswith("restart-"):
        return case_restart(binary, a, case == "restart-kill")
    if case.startswith("client-cap"):
        return case_client_cap(binary, a, "" if case == "client-cap-open" else PASSWORD)
    if case in ("modbus-16", "modbus-frames"):
        return case_modbus_16(binary, a, case == "modbus-frames")
    if case.startswith("modbus-churn"):
        return case_modbus_churn(binary, a, int(case[len("modbus-churn"):]))
    if case == "modbus-reinit":
        return case_modbus_reinit(binary, a)
    if case.startswith("web-") and case != "web-users":
        return case_web_flood(binary, a, case == "web-flood")
    if case.startswith("client-"):
        return case_client_flood(binary, a, case == "client-flood")
    return case_web_users(binary, a)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--binary", required=True)
    p.add_argument("--case", action="append", choices=CASES)
    p.add_argument("--json")
    p.add_argument("--smoke", action="store_true", help="every case once with small figures")
    a = p.parse_args()
    a.poll_seconds, a.frames_seconds, a.churn_polls, a.warm_seconds = 60, 150, 10, 5.0
    a.reinit_runs, a.reinit_seconds = 3, 75
    a.web_rate, a.web_tries, a.client_rate, a.client_tries = 100, 45, 50, 39
    a.busy_seconds, a.journal_seconds, a.slow_pause, a.slow_tries, a.delayed_tries = 60, 30, 3.0, 20, 40
    a.push_crowd, a.push_writes, a.restart_runs, a.restart_seconds = 8, 40, 2, 75
    if a.smoke:
        a.poll_seconds, a.frames_seconds, a.churn_polls, a.warm_seconds = 4, 10, 2, 2.0
        a.reinit_runs, a.reinit_seconds, a.web_tries, a.client_tries = 1, 5, 7, 3
        a.busy_seconds, a.journal_seconds, a.slow_pause, a.slow_tries, a.delayed_tries = 4, 3, 0.5, 2, 3
        a.push_writes, a.restart_runs, a.restart_seconds = 5, 1, 10
    binary = os.path.abspath(a.binary)
    if netns.inside(NETNS_MARK):
        # One case, in its own namespace.
        result = run(binary, a, a.case[0])
        with open(a.json, "w") as f:
            json.dump(result, f)
        return
    if not netns.available():
        print("needs root and unshare: port 502 is taken in a private network namespace")
        sys.exit(77 if a.smoke else 1)
    results = {}
    for case in a.case or CASES:
        log("%s ..." % case)
        out = os.path.join(qs.make_base_dir(), "result.json")
        argv = [sys.executable, os.path.abspath(__file__), "--binary", binary, "--case", case, "--json", out]
        code = netns.rerun_inside(NETNS_MARK, argv=argv + (["--smoke"] if a.smoke else []))
        if code != 0 or not os.path.exists(out):
            log("  failed: exit %s" % code)
            sys.exit(1)
        with open(out) as f:
            results[case] = json.load(f)
        qs.remove_base_dir(os.path.dirname(out))
        log("  %s" % json.dumps(results[case]))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
