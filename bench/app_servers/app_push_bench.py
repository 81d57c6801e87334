"""Websocket app push benchmark against the real quorvan4.

A text API client writes a unit value; the server pushes it to every
logged-in app that asked for values. Reported for 1, 10 and 50 apps:
  - latency: one write at a time, waiting until every app has it; p50/p99
    of the time from the write to each app's receipt; and the other way, an
    app writes and a second text API client gets the push (the text API's
    own push, through routing);
  - burst: --burst writes back to back; pushes per second delivered to all
    apps together, and pushes lost (an app missing a written value);
  - stalled: the burst again with one more app that never reads, to show
    whether a slow app holds up the others (it is to be dropped instead).

  /usr/bin/python3 bench/app_servers/app_push_bench.py --binary build-rel/quorvan4 [--smoke]

Run it with a Release build; the figures are rates, never pass/fail. The
apps run in one Python process, so at 50 apps the client side may be what
limits the rate.
"""
import argparse
import asyncio
import json
import os
import socket
import sys
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import quorvan_server as qs  # noqa: E402

ADDR = "1/2/4"
UNITS = "[Counter]\nEis_Typ=10\nAddr_Write=1:2:4\n"


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


class App:
    """One websocket app: logs in, asks for values, records each push."""

    def __init__(self, port):
        self.port = port
        self.ws = None
        self.seen = {}  # value -> first receipt time
        self.pushes = 0
        self.task = None

    async def open(self, read=True):
        for _ in range(100):
            try:
                self.ws = await websockets.connect("ws://127.0.0.1:%d/" % self.port, ping_interval=None,
                                                   close_timeout=1, max_queue=None)
                break
            except OSError:
                await asyncio.sleep(0.1)
        else:
            raise RuntimeError("no websocket listener")
        await self.ws.recv()  # cmd_on_accept
        await self.ws.send(json.dumps({"cmd": "cmd_request_auth", "user": "root", "passwd": "bench"}))
        if json.loads(await self.ws.recv())["value"] != "true":
            raise RuntimeError("log-in refused")
        await self.ws.send(json.dumps({"cmd": "cmd_request_update_all"}))
        while True:
            m = json.loads(await self.ws.recv())
            if m.get("cmd") == "cmd_request_update_all" and m.get("start") == "false":
                break
        if read:
            self.task = asyncio.ensure_future(self.read())

    async def read(self):
        try:
            async for raw in self.ws:
                m = json.loads(raw)
                if m.get("addr") == ADDR:
                    self.pushes += 1
                    self.seen.setdefault(int(float(m["value"])), time.perf_counter())
        except websockets.ConnectionClosed:
            pass

    async def close(self):
        if self.task:
            self.task.cancel()
        try:
            await self.ws.close()
        except Exception:  # noqa: BLE001 - a dropped app is closed already
            pass


async def wait_all(apps, value, timeout):
    deadline = time.perf_counter() + timeout
    while time.perf_counter() < deadline:
        if all(value in a.seen for a in apps):
            return True
        await asyncio.sleep(0.0005)
    return False


async def run_case(args, n_apps, first_value):
    ws_port, api_port = args.ws_port, args.api_port
    apps = [App(ws_port) for _ in range(n_apps)]
    for a in apps:
        await a.open()
    for _ in range(100):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", api_port)
            break
        except OSError:
            await asyncio.sleep(0.1)
    else:
        raise RuntimeError("no text API listener")
    drain = asyncio.ensure_future(reader.read(-1))
    # A second text API client that only listens: the pushes routing hands
    # the text API's worker.
    api_seen = {}
    api_reader, api_writer = await asyncio.open_connection("127.0.0.1", api_port)

    async def api_listen():
        buf = b""
        try:
            while True:
                data = await api_reader.read(65536)
                if not data:
                    return
                now = time.perf_counter()
                buf += data
                *texts, buf = buf.split(b"\0")
                for t in texts:
                    if t.startswith(b"cmd_knx_write:%s=" % ADDR.encode()):
                        api_seen.setdefault(int(float(t.split(b"=", 1)[1])), now)
        except (asyncio.CancelledError, ConnectionError):
            pass
    api_task = asyncio.ensure_future(api_listen())
    value = first_value

    # Latency: one write at a time.
    lat = []
    for _ in range(args.latency):
        value += 1
        sent = time.perf_counter()
        writer.write(b"cmd_knx_write:%s=%d\0" % (ADDR.encode(), value))
        await writer.drain()
        if not await wait_all(apps, value, 10):
            print("latency: value %d did not reach every app" % value, file=sys.stderr)
            break
        lat.extend((a.seen[value] - sent) * 1e3 for a in apps)

    # An app writes; the listening text API client gets the push.
    api_lat = []
    for _ in range(args.latency):
        value += 1
        sent = time.perf_counter()
        await apps[0].ws.send(json.dumps({"cmd": "cmd_knx_write", "addr": ADDR, "value": str(value)}))
        deadline = sent + 10
        while value not in api_seen and time.perf_counter() < deadline:
            await asyncio.sleep(0.0002)
        if value not in api_seen:
            print("latency: value %d did not reach the text API client" % value, file=sys.stderr)
            break
        api_lat.append((api_seen[value] - sent) * 1e3)

    async def burst():
        nonlocal value
        start_value = value + 1
        before = sum(a.pushes for a in apps)
        t0 = time.perf_counter()
        for _ in range(args.burst):
            value += 1
            writer.write(b"cmd_knx_write:%s=%d\0" % (ADDR.encode(), value))
        await writer.drain()
        await wait_all(apps, value, 20)
        # Let late pushes in before counting.
        await asyncio.sleep(1.0)
        last = max(max((t for v, t in a.seen.items() if v >= start_value), default=t0) for a in apps)
        # Each push carries the unit's value when it is sent, so a burst may
        # show its last value many times; what counts is that every write
        # brings one push and every app ends on the last value.
        got = sum(a.pushes for a in apps) - before
        lost = args.burst * len(apps) - got
        stale = sum(value not in a.seen for a in apps)
        rate = got / (last - t0) if last > t0 else float("nan")
        return rate, lost, stale

    closed_before = args.server.count("WEBAPP::connection closed")
    rate, lost, stale = await burst()
    closed = args.server.count("WEBAPP::connection closed") - closed_before

    # One app that never reads, beside the others.
    stuck = stalled_app(ws_port)
    closed_before = args.server.count("WEBAPP::connection closed")
    s_rate, s_lost, s_stale = await burst()
    s_closed = args.server.count("WEBAPP::connection closed") - closed_before
    dropped = "yes" if await asyncio.get_running_loop().run_in_executor(None, reaches_end, stuck) else "no"
    stuck.close()

    drain.cancel()
    api_task.cancel()
    api_writer.close()
    writer.close()
    for a in apps:
        await a.close()
    return {"apps": n_apps, "p50": percentile(lat, 50), "p99": percentile(lat, 99),
            "api_p50": percentile(api_lat, 50), "api_p99": percentile(api_lat, 99),
            "rate": rate, "lost": lost, "stale": stale + s_stale, "closed": closed, "s_closed": s_closed, "s_rate": s_rate, "s_lost": s_lost, "dropped": dropped,
            "samples": len(lat)}, value


def frame(payload):
    key = b"\x01\x02\x03\x04"
    return bytes([0x81, 0x80 | len(payload)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def stalled_app(port):
    """A raw websocket that logs in, asks for values and then never reads,
    with a small receive buffer so the server meets a full socket soon."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    s.sendall(frame(b'{"cmd":"cmd_request_auth","user":"root","passwd":"bench"}'))
    s.sendall(frame(b'{"cmd":"cmd_request_update_all"}'))
    time.sleep(0.3)
    return s


def reaches_end(s):
    """True when the server closed the stalled app: its stream ends."""
    s.settimeout(5)
    try:
        while s.recv(65536):
            pass
        return True
    except (socket.timeout, OSError):
        return False


async def main_async(args):
    rows = []
    value = 0
    for n in args.apps:
        row, value = await run_case(args, n, value)
        rows.append(row)
    return rows


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--apps", type=int, nargs="+", default=[1, 10, 50])
    p.add_argument("--latency", type=int, default=300, help="single writes for the latency figures")
    p.add_argument("--burst", type=int, default=2000, help="writes in one burst")
    p.add_argument("--smoke", action="store_true",
                   help="1 and 2 apps, 20 writes, a burst of 200 (seconds): shows that the driver still runs; "
                        "fails when no write reaches every app")
    args = p.parse_args()
    if args.smoke:
        args.apps, args.latency, args.burst = [1, 2], 20, 200
    args.ws_port = qs.free_port()
    args.api_port = qs.free_port()
    base = qs.make_base_dir({
        "config_default/quorvan_eib_units.ini": UNITS,
        "config_default/quorvan_api.ini": "[Global]\nm_use_it=1\nm_port=%d\n" % args.api_port,
        "config_default/quorvan_webapp.ini": "[Global]\nm_use_it=1\nm_port=%d\nm_str_passwd=bench\n" % args.ws_port,
    })
    server = qs.QuorvanServer(os.path.abspath(args.binary), base).start()
    args.server = server
    try:
        if not server.wait_for("SCRIPT::open", 60):
            sys.exit("server did not start:\n" + "\n".join(server.output()[-20:]))
        rows = asyncio.run(main_async(args))
    finally:
        server.stop()
        qs.remove_base_dir(base)
    print("| apps | p50 ms | p99 ms | app -> text API p50 / p99 ms | burst pushes/s | lost | with a stalled app: pushes/s | lost | stalled app dropped | apps not on last value | apps closed by the server (burst / with stall) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %d | %.3f | %.3f | %.3f / %.3f | %.0f | %d | %.0f | %d | %s | %d | %d / %d |" % (
            r["apps"], r["p50"], r["p99"], r["api_p50"], r["api_p99"], r["rate"], r["lost"], r["s_rate"], r["s_lost"],
            r["dropped"], r["stale"], r["closed"], r["s_closed"]))
    if args.smoke and any(r["samples"] == 0 for r in rows):
        sys.exit("app_push_bench: no write reached every app")


if __name__ == "__main__":
    main()
