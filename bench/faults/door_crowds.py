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

Run by hand: bench/faults/door_crowds.py --binary BUILD/quorvan4
[--case modbus-16 ...] [--json out.json] [--smoke]. Needs root (a network
namespace) and mbpoll; --smoke runs every case once with small figures
(exit code 77 without a namespace).
"""
import argparse
import base64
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
from door_crowd import ConnectFlood, ended, exchange, mbpoll_read, read_request  # noqa: E402
import netns  # noqa: E402
import quorvan_server as qs  # noqa: E402
import qvclient as qv  # noqa: E402

NETNS_MARK = "QV_DOOR_CROWDS_NETNS"
CASES = ("modbus-16", "modbus-frames", "modbus-churn4", "modbus-churn8", "modbus-reinit", "web-flood", "web-fresh",
         "client-flood", "client-fresh", "web-users")
PASSWORD = "s3cret-pw"
UNITS = "[S16]\nEis_Typ=10\nAddr_Write=7:0:0\n\n[Light]\nEis_Typ=1\nAddr_Write=1:0:1\n"
SLAVE_INI = "[Global]\nm_use_it=1\n[unit_0]\nregister_addr=2\nfunction_code=3\neib_unit=S16\n"
# Page 1: one switch; the user "tom" sees only it.
DIALOG = "[Control_0]\nUseIt=1\nTyp=1\nName=Light\nAndroidPage=1\nEib_Unit_Name=Light\n"
PHONE = "127.0.0.2"


def log(msg):
    print(msg, flush=True)


def start(binary, webapp=False):
    files = {"config_default/quorvan_eib_units.ini": UNITS,
             "config_default/quorvan_modbus_slave.ini": SLAVE_INI,
             "config_default/quorvan_dlg_0.ini": DIALOG,
             "config_default/quorvan_network.ini": "[Network]\nCryptoMode=0\nPW_Server=%s\n" % PASSWORD}
    ws_port = qs.free_port()
    if webapp:
        files["config_default/quorvan_webapp.ini"] = (
            "[Global]\nm_use_it=1\nm_port=%d\nm_str_passwd=%s\n"
            "[unit_0]\nuse_it=1\nm_str_username=tom\nm_str_passwd=pw\nm_str_pages=1\n" % (ws_port, PASSWORD))
    base = qs.make_base_dir(files)
    qv.write_key_file(base)
    port = qs.free_port()
    server = qs.start_server(binary, base, ["-port", str(port)])
    assert server.wait_for("MODBUS_SLAVE::listening on", 30), server.tail(40)
    if webapp:
        assert qs.wait_until(lambda: server.count("WEBAPP::READ CONTROLS...OK") or server.count("Read Controls ok"),
                             30), server.tail(40)
        qs.connect_tcp(ws_port).close()
    return base, server, port, ws_port


def connect(port, source, timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT: the port is picked at the connect
    s.bind((source, 0))
    s.settimeout(timeout)
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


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

def ws_open(port, source):
    s = connect(port, source)
    key = base64.b64encode(os.urandom(16))
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
    got = b""
    while b"cmd_on_accept" not in got:
        part = s.recv(4096)
        if not part:
            raise OSError("closed before the upgrade")
        got += part
    return s


def ws_frame(obj):
    payload, mask = json.dumps(obj).encode(), b"\x11\x22\x33\x44"
    n = len(payload)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n <= 125 else bytes([0xFE]) + struct.pack(">H", n))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def ws_log_in(s, user="root", passwd=PASSWORD):
    """The log-in's answer: "true", "false ..." with its error, or "closed"."""
    s.sendall(ws_frame({"cmd": "cmd_request_auth", "user": user, "passwd": passwd}))
    got = b""
    try:
        while b"cmd_auth_response" not in got or not got.endswith(b"}"):
            part = s.recv(4096)
            if not part:
                return "closed"
            got += part
    except OSError:
        return "closed"
    text = got[got.index(b"{", got.index(b"cmd_auth_response") - 10):].decode(errors="replace")
    return ("true" if '"value":"true"' in text else "false") + (" too many connections" if "too many" in text else "")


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
        got_in = 0
        for _ in range(a.client_tries):
            try:
                c = qv.connect(port, source=PHONE, timeout=5)
                c.send(msgids.ReqVersion)
                c.wait_for(msgids.ReqVersion_Ok, 10)
                # Strangers come between the phone's version and its password.
                opened = flood.opened
                qs.wait_until(lambda: flood.opened >= opened + 2, 10)
                got_in += c.check_password(PASSWORD, 10) == msgids.CheckPassword_Ok
                c.close()
            except (OSError, ConnectionError):
                pass
        flood.stop()
        if keep:
            keep.close()
        return {"tries": a.client_tries, "got_in": got_in, "flood_connections": flood.opened}
    finally:
        qs.end_run(base, server)


def case_web_users(binary, a):
    base, server, _, ws_port = start(binary, webapp=True)
    try:
        root = []
        for i in range(40):
            s = ws_open(ws_port, "127.0.8.%d" % (1 + i % 4))
            assert ws_log_in(s) == "true", i
            root.append(s)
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


def run(binary, a, case):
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
    if a.smoke:
        a.poll_seconds, a.frames_seconds, a.churn_polls, a.warm_seconds = 4, 10, 2, 2.0
        a.reinit_runs, a.reinit_seconds, a.web_tries, a.client_tries = 1, 5, 3, 3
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
