"""Load driver: the real quorvan4 on a large configuration under load, side
by side with knxd doing the same job on the same kind of line.

  /usr/bin/python3 bench/load/load_driver.py --binary <build>/quorvan4 [options]

Generates a configuration (gen_config.py: 5000 units, 1000 logic blocks,
logger channels on 1000 units, text API and web app on), starts the server
in a temporary base directory with a KNX line on the TP-UART simulator, and
drives it on loopback from N panels (client protocol, each in a process of
its own), M app clients (websocket) and one text API client. When knxd is
installed it runs beside the server in the same run: its TP-UART driver on
a simulator of its own, as many clients as there are panels, on TCP like
the panels (--knxd-transport), with enough client addresses for them.
Both stay up for the whole run and take the phases in turn (server, knxd;
then knxd, server), so both see the same host:

  idle       CPU share, wake-ups (voluntary context switches) and resident
             memory with every client connected
  latency    bus -> client and client -> bus, one probe at a time, p50/p99,
             quiet and under a background flood
  rate       telegrams from the bus at rising rates, 20 s a step: offered,
             accepted (what the line took: a line that pushes back takes
             less), delivered to every client, and lost (accepted but not
             delivered); CPU seconds per 1000 accepted telegrams, wake-ups,
             and the server's figures per thread
Then the server alone:
  rate       telegrams from one panel at rising rates
  reinit     a full re-initialisation asked for by a panel, timed from the
             server's log (first daemon closed -> status sent)
  steady     --steady SECONDS of constant load; resident memory sampled
  split      where a probe's time goes, from the server's trace stamps
  knxd       (--knxd auto|on) the latency and inbound rate once more through
             knxd's KNXnet/IP tunnel

The whole run takes place in a private network namespace when the driver
may make one (root): knxd listens on TCP and joins multicast groups, and
nothing of it may reach the machine's own network. Everything has a bounded
count and time. Figures are printed and written as JSON (--json). The driver
is not a test: it never fails on a figure.
"""
import argparse
import json
import multiprocessing as mp
import os
import random
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, HERE)
import gen_config as gc  # noqa: E402
import knxd_peer  # noqa: E402
import netns  # noqa: E402
import quorvan_server as qs  # noqa: E402
import qvclient as qv  # noqa: E402
import tpuart_sim  # noqa: E402
import msgids  # noqa: E402

NETNS_MARK = "QV_LOAD_NETNS"
# The server ends a connection that stays silent for three receive
# time-outs of 40 s; real panels keep talking, so do these.
KEEPALIVE_S = 20.0
CMD_WRITE = 2
STARTED = "SCRIPT::open"
# Lines of the server that say a telegram or message was dropped, and where.
DROP_RE = re.compile(r"overflow|OVERFLOW|queue .* full|send queue|dropp|message lost|too slow", re.I)
TELEGRAM_TIME_MS = 20.0  # one TP1 standard frame with its acknowledgement at 9600 bit/s


# ---------------------------------------------------------------- helpers

def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100.0))]


def log(*a):
    print(*a, flush=True)


def load_average():
    """The host's load average over the last minute."""
    return round(os.getloadavg()[0], 1)


def thread_snapshot(pid):
    """{tid: (name, CPU ticks, voluntary switches, involuntary switches)} of
    every thread of pid. A voluntary switch is the thread going to sleep:
    each one is a wake-up later."""
    out = {}
    task_dir = "/proc/%d/task" % pid
    try:
        tids = os.listdir(task_dir)
    except OSError:
        return out
    for tid in tids:
        try:
            with open(os.path.join(task_dir, tid, "stat")) as f:
                stat = f.read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat.rsplit(")", 1)[1].split()
            vol = invol = 0
            with open(os.path.join(task_dir, tid, "status")) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        vol = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        invol = int(line.split()[1])
            out[tid] = (name, int(fields[11]) + int(fields[12]), vol, invol)
        except (OSError, ValueError):
            pass  # a thread that ended meanwhile
    return out


def thread_figures(before, after, seconds):
    """Per thread name (threads of one name summed, e.g. the client
    readers), threads that lived through the whole interval: CPU share of
    one core in %, wake-ups and involuntary switches a second; the busiest
    first."""
    hz = os.sysconf("SC_CLK_TCK")
    groups = {}
    for tid, (name, cpu, vol, invol) in after.items():
        if tid not in before:
            continue
        _, cpu0, vol0, invol0 = before[tid]
        g = groups.setdefault(name, {"thread": name, "count": 0, "cpu_pct": 0.0, "wakeups_per_s": 0.0,
                                     "involuntary_per_s": 0.0})
        g["count"] += 1
        g["cpu_pct"] += 100.0 * (cpu - cpu0) / hz / seconds
        g["wakeups_per_s"] += (vol - vol0) / seconds
        g["involuntary_per_s"] += (invol - invol0) / seconds
    return sorted(groups.values(), key=lambda g: (-g["cpu_pct"], -g["wakeups_per_s"]))


class SyscallCount:
    """System calls of every thread of pid while it lives, counted by the
    kernel (perf stat on the raw_syscalls:sys_enter trace point; root):
    unlike CPU seconds, a count that does not grow with the host's load.
    Without perf, result() is None."""

    def __init__(self, pid):
        self.proc = None
        fd, self.out = tempfile.mkstemp(prefix="qv_perf_", suffix=".txt")
        os.close(fd)
        if shutil.which("perf") and os.geteuid() == 0:
            try:
                self.proc = subprocess.Popen(["perf", "stat", "-x,", "--per-thread", "-e", "raw_syscalls:sys_enter",
                                              "-p", str(pid), "-o", self.out],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            except OSError:
                self.proc = None

    def result(self):
        """{thread name: system calls} (threads of one name summed)."""
        if not self.proc:
            os.unlink(self.out)
            return None
        self.proc.send_signal(2)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None
        counts = {}
        try:
            with open(self.out) as f:
                for line in f:
                    parts = line.strip().split(",")
                    if len(parts) < 4 or parts[3] != "raw_syscalls:sys_enter":
                        continue
                    name = parts[0].rsplit("-", 1)[0]
                    n = int(parts[1]) if parts[1].isdigit() else 0
                    counts[name] = counts.get(name, 0) + n
            os.unlink(self.out)
        except OSError:
            return None
        return counts


def totals(threads):
    return {"cpu_pct": sum(t["cpu_pct"] for t in threads),
            "wakeups_per_s": sum(t["wakeups_per_s"] for t in threads),
            "context_switches_per_s": sum(t["wakeups_per_s"] + t["involuntary_per_s"] for t in threads)}


def log_threads(threads, indent="    "):
    for t in threads:
        if t["cpu_pct"] < 0.05 and t["wakeups_per_s"] < 0.5:
            continue
        log("%s%-16s x%-3d CPU %5.2f%%  wake-ups %7.1f/s  involuntary %6.1f/s%s"
            % (indent, t["thread"], t["count"], t["cpu_pct"], t["wakeups_per_s"], t["involuntary_per_s"],
               ("  system calls %7.0f/s" % t["syscalls_per_s"]) if "syscalls_per_s" in t else ""))


class ProcFigures:
    """What /proc tells about a process (self.proc): CPU, memory, threads,
    context switches; and its end."""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def cpu_ticks(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def status_field(self, name):
        """A number from /proc/<pid>/status ("VmRSS" in KiB, "Threads")."""
        return qs.proc_status_field(self.proc.pid, name)

    def rss_kb(self):
        return self.status_field("VmRSS")

    def rss_peak_kb(self):
        """The highest resident memory since the start or reset_peak."""
        return self.status_field("VmHWM")

    def reset_peak(self):
        try:
            with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
                f.write("5")
        except OSError:
            pass

    def threads(self):
        return self.status_field("Threads")

    def context_switches(self):
        """Voluntary and involuntary switches of every thread so far."""
        total = 0
        task_dir = "/proc/%d/task" % self.proc.pid
        for tid in os.listdir(task_dir):
            try:
                with open(os.path.join(task_dir, tid, "status")) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                            total += int(line.split()[1])
            except OSError:
                pass  # a thread that ended meanwhile
        return total

    def threads_now(self):
        return thread_snapshot(self.proc.pid)

    def measure(self, seconds):
        """CPU share of one core in %, wake-ups and context switches a
        second (every thread's), per-thread figures, resident memory at the
        end and the host's load, over `seconds`."""
        a, t0 = self.threads_now(), time.monotonic()
        time.sleep(seconds)
        b, t1 = self.threads_now(), time.monotonic()
        threads = thread_figures(a, b, t1 - t0)
        r = totals(threads)
        r.update({"rss_kb": self.rss_kb(), "threads": threads, "thread_count": self.threads(),
                  "host_load": load_average()})
        return r


class Server(ProcFigures):
    """quorvan4 with every output line time-stamped as it arrives."""

    def __init__(self, binary, base, port):
        self.base = base
        self.port = port
        self.proc = subprocess.Popen([binary, "-d", "-port", str(port)], cwd=base, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        self.lines = []
        self.lock = threading.Lock()
        self.t_start = time.monotonic()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    def mark(self):
        with self.lock:
            return len(self.lines)

    def since(self, mark):
        with self.lock:
            return [l for _, l in self.lines[mark:]]

    def wait_for(self, text, timeout, mark=0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                for t, l in self.lines[mark:]:
                    if text in l:
                        return t
            if self.proc.poll() is not None:
                return None
            time.sleep(0.02)
        return None



def log_time(line):
    """Seconds of the day from the server's "HH:MM:SS:mmm: " prefix."""
    m = re.match(r"(\d\d):(\d\d):(\d\d):(\d\d\d):", line)
    if not m:
        return None
    h, mi, s, ms = (int(x) for x in m.groups())
    return h * 3600 + mi * 60 + s + ms / 1000.0


# ---------------------------------------------------------------- panels

def is_flood(dst):
    return 1 <= dst[0] <= 3  # the generated bus units


def parent_command(conn, counts):
    """Answers the parent's "count" and "reset" (counts is [flood, other,
    closed]; the first two are reset in place); False for "quit"."""
    cmd = conn.recv()
    if cmd == "quit":
        return False
    if cmd == "reset":
        counts[:2] = [0, 0]
    conn.send(tuple(counts))
    return True


def client_source(i):
    """The loopback address client i connects from: one of its own, as
    panels on a network each have theirs (the server admits a bounded
    number of connections from one address)."""
    return "127.0.%d.%d" % (1 + i // 250, 1 + i % 250)


def panel_process(port, i, conn):
    """One panel in a process of its own: counts the flood telegrams that
    reach it and answers the parent's "count"/"reset"/"quit" on conn."""
    c = qv.QvClient(port, source=client_source(i))
    if c.check_password(gc.PASSWORD) != 109:
        conn.send(("error", "log-in refused"))
        return
    conn.send(("ready", None))
    sock = c.sock
    sock.setblocking(False)
    buf = bytearray(c._buf)
    counts = [0, 0, 0]  # flood, other, closed by the server
    hdr = struct.Struct("<IIII")
    keepalive = time.monotonic() + KEEPALIVE_S
    closed = False
    while True:
        if time.monotonic() >= keepalive and not closed:
            keepalive += KEEPALIVE_S
            sock.setblocking(True)
            sock.sendall(qv.frame(msgids.ReqVersion))
            sock.setblocking(False)
        r, _, _ = select.select([conn] if closed else [sock, conn], [], [], 1.0)
        if conn in r and not parent_command(conn, counts):
            break
        if sock in r:
            try:
                data = sock.recv(1 << 20)
            except BlockingIOError:
                continue
            if not data:
                closed = True  # the counts stay readable; the parent sees them fall short
                counts[2] = 1
                continue
            buf += data
            pos, n = 0, len(buf)
            while n - pos >= 16:
                typ, size, _, _ = hdr.unpack_from(buf, pos)
                if n - pos < 16 + size:
                    break
                counts[0 if typ == msgids.NetVar and size >= 24 and 1 <= buf[pos + 20] <= 3 else 1] += 1
                pos += 16 + size
            del buf[:pos]
    c.close()


def take_arrival(cond, arrivals, key, timeout):
    """Waits until a reader thread has stamped `key`; its time, or None."""
    end = time.monotonic() + timeout
    with cond:
        while key not in arrivals:
            left = end - time.monotonic()
            if left <= 0:
                return None
            cond.wait(left)
        return arrivals.pop(key)


class Workers:
    """Client processes, each driven over a pipe by the commands of ask()."""

    def __init__(self, count, target, args, what, indexed=False):
        ctx = mp.get_context("fork")
        self.conns, self.procs = [], []
        for i in range(count):
            parent, child = ctx.Pipe()
            p = ctx.Process(target=target, args=args + (i, child) if indexed else args + (child,), daemon=True)
            p.start()
            self.conns.append(parent)
            self.procs.append(p)
        for c in self.conns:
            if not c.poll(30):
                raise RuntimeError("%s did not come up" % what)
            kind, why = c.recv()
            if kind != "ready":
                raise RuntimeError(why)

    def ask(self, cmd):
        for c in self.conns:
            c.send(cmd)
        return [c.recv() for c in self.conns]

    def close(self):
        for c in self.conns:
            try:
                c.send("quit")
            except OSError:
                pass
        for p in self.procs:
            p.join(5)
            if p.is_alive():
                p.terminate()


class ProbePanel:
    """The panel in this process that times the probe telegrams."""

    def __init__(self, port):
        end = time.monotonic() + 20
        while True:
            try:
                self.c = qv.QvClient(port)
                break
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.2)
        if self.c.check_password(gc.PASSWORD) != 109:
            raise RuntimeError("log-in refused")
        self.arrivals = {}
        self.cond = threading.Condition()
        self.send_lock = threading.Lock()
        self.stop = False
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()
        threading.Thread(target=self._keepalive, daemon=True).start()

    def _keepalive(self):
        while not self.stop:
            time.sleep(KEEPALIVE_S)
            self.send(msgids.ReqVersion)

    def send(self, typ, payload=b""):
        with self.send_lock:
            try:
                self.c.sock.sendall(qv.frame(typ, payload))
            except OSError:
                pass

    def _run(self):
        # Parses in place: under a flood this panel gets every telegram too.
        sock = self.c.sock
        sock.settimeout(1.0)
        buf = bytearray(self.c._buf)
        hdr = struct.Struct("<IIII")
        want = bytes(gc.PROBE_BUS)
        while not self.stop:
            try:
                data = sock.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            now = time.perf_counter()
            buf += data
            pos, n = 0, len(buf)
            while n - pos >= 16:
                typ, size, _, _ = hdr.unpack_from(buf, pos)
                if n - pos < 16 + size:
                    break
                if typ == msgids.NetVar and size >= 24 and buf[pos + 20:pos + 23] == want:
                    with self.cond:
                        self.arrivals[bytes(buf[pos + 26:pos + 30])] = now
                        self.cond.notify_all()
                pos += 16 + size
            del buf[:pos]

    def wait_value(self, key, timeout):
        return take_arrival(self.cond, self.arrivals, key, timeout)

    def write(self, dst, data4, eis=9):
        rec = bytes([1, 1, 250, eis, dst[0], dst[1], dst[2], 10, CMD_WRITE, 5]) + data4 + b"\0" * 10
        self.send(msgids.NetVar, rec)

    def close(self):
        self.stop = True
        self.c.close()


# ---------------------------------------------------------------- app clients

def ws_process(port, write_every, conn):
    """One app client over a plain RFC 6455 socket: logs in, counts the value
    pushes, writes an internal unit every write_every seconds (0 = never)."""
    import base64
    import json as js
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += sock.recv(4096)
    buf = buf.split(b"\r\n\r\n", 1)[1]

    def send(obj):
        payload = js.dumps(obj).encode()
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0xFE]) + struct.pack(">H", n))
        sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    send({"cmd": "cmd_request_auth", "user": "root", "passwd": gc.PASSWORD})
    # Value pushes start with the first full update.
    send({"cmd": "cmd_request_update_all"})
    conn.send(("ready", None))
    sock.setblocking(False)
    pushes = 0
    next_write = time.monotonic() + write_every if write_every else None
    seq = 0
    while True:
        r, _, _ = select.select([sock, conn], [], [], 0.05)
        if conn in r:
            cmd = conn.recv()
            if cmd == "quit":
                break
            if cmd == "reset":
                pushes = 0
            conn.send((pushes, 0))
        if sock in r:
            try:
                data = sock.recv(1 << 20)
            except BlockingIOError:
                data = b"-"
            if not data:
                conn.send(("closed", None))
                break
            if data != b"-":
                buf += data
            while len(buf) >= 2:
                n = buf[1] & 0x7F
                off = 2
                if n == 126:
                    if len(buf) < 4:
                        break
                    n, off = struct.unpack(">H", buf[2:4])[0], 4
                elif n == 127:
                    if len(buf) < 10:
                        break
                    n, off = struct.unpack(">Q", buf[2:10])[0], 10
                if len(buf) < off + n:
                    break
                if b"cmd_knx_write" in buf[off:off + n]:
                    pushes += 1
                buf = buf[off + n:]
        if next_write and time.monotonic() >= next_write:
            seq += 1
            a = gc.internal_address(999)
            try:
                sock.setblocking(True)
                send({"cmd": "cmd_knx_write", "addr": "%d/%d/%d" % a, "value": str(seq % 2)})
                sock.setblocking(False)
            except OSError:
                pass
            next_write += write_every
    sock.close()


class Panels(Workers):
    def __init__(self, port, count):
        super().__init__(count, panel_process, (port,), "a panel", indexed=True)


class Apps(Workers):
    def __init__(self, port, count, write_every=0.0):
        super().__init__(count, ws_process, (port, write_every), "an app client")


def drain_socket(sock):
    try:
        sock.settimeout(None)
        while sock.recv(1 << 20):
            pass
    except OSError:
        pass


def api_client(port):
    """A text API client that only listens (its pushes are not counted)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)

    def drain():
        try:
            while sock.recv(1 << 20):
                pass
        except OSError:
            pass
    threading.Thread(target=drain, daemon=True).start()
    return sock


# ---------------------------------------------------------------- the bus side

def flood_frames(count):
    """Group writes to the bus units, each with the data its EIS type takes."""
    bus_units = 4000
    out = []
    for i in range(count):
        u = (i * 7919) % bus_units
        dst = gc.bus_address(u)
        eis = gc.eis_of(u)
        if eis == 1:
            f = tpuart_sim.group_frame((1, 1, 20), dst, CMD_WRITE, i & 1)
        elif eis == 5:
            f = tpuart_sim.group_frame((1, 1, 20), dst, CMD_WRITE, data=bytes([0x0C, i & 0xFF]))
        else:
            f = tpuart_sim.group_frame((1, 1, 20), dst, CMD_WRITE, data=struct.pack(">f", float(i)))
        out.append(f)
    return out


class TpUartBus:
    """The KNX peer on the simulated TP-UART chip."""

    name = "TP-UART simulator"

    def __init__(self, tmp):
        self.link = os.path.join(tmp, "ttyKNX")
        self.frames_at = {}
        self.cond = threading.Condition()
        self.sim = tpuart_sim.TpUartSim(self.link, self._event)
        self.frames = flood_frames(4096)

    def knx_setting(self):
        return ("tpuart", self.link)

    def _event(self, kind, data):
        if kind == "frame" and len(data) >= 12 and data[3] == (gc.PROBE_PANEL[0] << 3 | gc.PROBE_PANEL[1]) \
                and data[4] == gc.PROBE_PANEL[2]:
            now = time.perf_counter()
            with self.cond:
                self.frames_at[bytes(data[8:12])] = now
                self.cond.notify_all()

    def wait_frame(self, key, timeout):
        return take_arrival(self.cond, self.frames_at, key, timeout)

    def for_child(self):
        # The simulator's lock may have been held by its thread at the fork.
        self.sim._lock = threading.Lock()
        self.sim._write_lock = threading.Lock()

    def send_probe(self, data4):
        self.sim.inject(tpuart_sim.group_frame((1, 1, 21), gc.PROBE_BUS, CMD_WRITE, data=data4))

    def send_flood(self, start, n, timeout):
        """Writes n frames, waiting at most `timeout` seconds while the line
        pushes back; returns how many reached the line whole. A frame the
        time cut gets its rest sent, so the line never carries a broken one."""
        frames = [self.frames[(start + i) % len(self.frames)] for i in range(n)]
        left = self.sim.inject(b"".join(frames), timeout)
        whole = 0
        for f in frames:
            if left < len(f):
                break
            left -= len(f)
            whole += 1
        if left and self.sim.inject(frames[whole][left:], 5.0) == len(frames[whole]) - left:
            whole += 1
        return whole

    def ready(self, server):
        return server.wait_for("SERIAL_EIBD::open - OK", 20) is not None

    def close(self):
        self.sim.close()


def knxd_connect(addr, timeout=10.0, source=None):
    """A connection to knxd: addr is the path of its Unix socket or a
    (host, port) it listens on with TCP. A TCP client sends without delay,
    as the panels do."""
    end = time.monotonic() + timeout
    while True:
        try:
            if isinstance(addr, tuple):
                s = socket.create_connection(addr, timeout=timeout, source_address=(source, 0) if source else None)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            else:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(addr)
            return s
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


def knxd_group_socket(addr, source=None):
    """A connection to knxd (knxd_connect), opened as a group socket: every
    group telegram of the line, read and write."""
    s = knxd_connect(addr, source=source)
    s.sendall(b"\x00\x05\x00\x26\x00\x00\x00")
    s.settimeout(10)
    reply = b""
    while len(reply) < 4:
        part = s.recv(4 - len(reply))
        if not part:
            break
        reply += part
    s.settimeout(None)
    if reply[2:4] != b"\x00\x26":
        raise RuntimeError("knxd refused the group socket: %r" % reply)
    return s


def knxd_messages(buf):
    """Complete messages of knxd's local protocol at the front of buf:
    (list of messages, bytes used)."""
    out, pos = [], 0
    while len(buf) - pos >= 2:
        n = struct.unpack_from(">H", buf, pos)[0]
        if len(buf) - pos < 2 + n:
            break
        out.append(bytes(buf[pos + 2:pos + 2 + n]))
        pos += 2 + n
    return out, pos


class KnxdBus:
    """knxd with a KNXnet/IP tunnel server; this side speaks knxd's own
    protocol on its local socket (group socket: every group telegram)."""

    name = "knxd"

    def __init__(self, tmp):
        self.sockpath = os.path.join(tmp, "knx")
        self.knxd = knxd_peer.start_knxd(self.sockpath)
        self.tx = self._group_socket()
        self.rx = self._group_socket()
        self.frames_at = {}
        self.cond = threading.Condition()
        self.stop = False
        threading.Thread(target=self._read, daemon=True).start()
        self.frames = []
        for i in range(4096):
            u = (i * 7919) % 4000
            self.frames.append(self._packet(gc.bus_address(u), struct.pack(">f", float(i)) if gc.eis_of(u) == 9
                                            else (bytes([0x0C, i & 0xFF]) if gc.eis_of(u) == 5 else None), i & 1))

    def knx_setting(self):
        return ("knxnetip", "127.0.0.1", 3671)

    def _group_socket(self):
        return knxd_group_socket(self.sockpath)

    @staticmethod
    def _packet(dst, data, small=0):
        ga = (dst[0] << 11) | (dst[1] << 8) | dst[2]
        apdu = bytes([0x00, 0x80 | (small & 0x3F)]) if data is None else bytes([0x00, 0x80]) + data
        body = b"\x00\x27" + struct.pack(">H", ga) + apdu
        return struct.pack(">H", len(body)) + body

    def _read(self):
        buf = b""
        want = struct.pack(">H", (gc.PROBE_PANEL[0] << 11) | (gc.PROBE_PANEL[1] << 8) | gc.PROBE_PANEL[2])
        while not self.stop:
            try:
                data = self.rx.recv(65536)
            except OSError:
                return
            if not data:
                return
            buf += data
            msgs, used = knxd_messages(buf)
            buf = buf[used:]
            for msg in msgs:
                # type 0x0027, source, destination, APDU (2 bytes + data)
                if msg[:2] == b"\x00\x27" and len(msg) >= 12 and msg[4:6] == want:
                    now = time.perf_counter()
                    with self.cond:
                        self.frames_at[bytes(msg[8:12])] = now
                        self.cond.notify_all()

    wait_frame = TpUartBus.wait_frame

    def for_child(self):
        # A stream of its own: two processes on one socket would mix frames.
        self.tx = self._group_socket()

    def send_probe(self, data4):
        self.tx.sendall(self._packet(gc.PROBE_BUS, data4))

    def send_flood(self, start, n, timeout):
        # A blocking socket: everything goes, however long knxd takes.
        self.tx.sendall(b"".join(self.frames[(start + i) % len(self.frames)] for i in range(n)))
        return n

    def ready(self, server):
        # The tunnel's connection is only logged with the KNXnet/IP trace on;
        # warm_up waits for the first probe to come through instead.
        return server.wait_for("KnxNetIp(127.0.0.1)::socket_open- OK", 20) is not None

    def close(self):
        self.stop = True
        for s in (self.tx, self.rx):
            s.close()
        self.knxd.terminate()
        try:
            self.knxd.wait(5)
        except subprocess.TimeoutExpired:
            self.knxd.kill()


# ---------------------------------------------------------------- knxd alone

KNXD_TCP_PORT = 6720  # knxd's default; the run has a network namespace of its own


class KnxdAlone(ProcFigures):
    """knxd doing this server's own job on the same road: its TP-UART driver
    on a line simulator of its own, its clients on TCP (tcp_port) like the
    server's panels, or on its Unix socket. Each client gets an individual
    address from knxd's pool (-E): the pool holds every client with room to
    spare, or the clients beyond it would be refused. rate_step reads no
    drop lines from it."""

    def __init__(self, sockpath, tty, clients, tcp_port=None):
        self.sockpath = sockpath
        self.addr = ("127.0.0.1", tcp_port) if tcp_port else sockpath
        pool = min(250, clients + 8)  # the clients, the probe client, and spare
        argv = ["knxd", "-e", "0.0.1", "-E", "0.0.2:%d" % pool, "-u", sockpath]
        if tcp_port:
            argv += ["-i", str(tcp_port)]
        self.proc = subprocess.Popen(argv + ["-b", "tpuart:" + tty],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while not os.path.exists(sockpath) and time.monotonic() < end:
            time.sleep(0.05)

    def mark(self):
        return 0

    def since(self, mark):
        return []


class KnxdProbeClient:
    """The probe panel's part for knxd: a group socket that stamps the probe
    values from the bus and writes the panel's probe to the bus."""

    def __init__(self, addr):
        self.s = knxd_group_socket(addr)
        self.arrivals = {}
        self.cond = threading.Condition()
        self.stop = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        # Parses in place, as the probe panel does: under a flood this client
        # gets every telegram too.
        buf = bytearray()
        want = struct.pack(">H", (gc.PROBE_BUS[0] << 11) | (gc.PROBE_BUS[1] << 8) | gc.PROBE_BUS[2])
        length = struct.Struct(">H")
        while not self.stop:
            try:
                data = self.s.recv(1 << 20)
            except OSError:
                return
            if not data:
                return
            now = time.perf_counter()
            buf += data
            pos, n = 0, len(buf)
            while n - pos >= 2:
                size = length.unpack_from(buf, pos)[0]
                if n - pos < 2 + size:
                    break
                # type 0x0027, source, destination, APDU (2 bytes + data)
                if size >= 12 and buf[pos + 2:pos + 4] == b"\x00\x27" and buf[pos + 6:pos + 8] == want:
                    with self.cond:
                        self.arrivals[bytes(buf[pos + 10:pos + 14])] = now
                        self.cond.notify_all()
                pos += 2 + size
            del buf[:pos]

    def wait_value(self, key, timeout):
        return take_arrival(self.cond, self.arrivals, key, timeout)

    def write(self, dst, data4, eis=9):
        self.s.sendall(KnxdBus._packet(dst, data4))

    def close(self):
        self.stop = True
        self.s.close()


def knxd_client_process(addr, i, conn):
    """One knxd client in a process of its own, counting the flood
    telegrams that reach it (the panels' part in the server's run)."""
    s = knxd_group_socket(addr, client_source(i) if isinstance(addr, tuple) else None)
    conn.send(("ready", None))
    counts = [0, 0, 0]  # flood, other, closed by knxd
    buf = bytearray()
    length = struct.Struct(">H")
    while True:
        r, _, _ = select.select([conn] if counts[2] else [s, conn], [], [], 1.0)
        if conn in r and not parent_command(conn, counts):
            break
        if s in r:
            try:
                data = s.recv(1 << 20)
            except OSError:
                data = b""
            if not data:
                counts[2] = 1  # the counts stay readable; the parent sees them fall short
                continue
            # Parsed in place, as the panels parse theirs: the client's own
            # cost must not hold knxd up.
            buf += data
            pos, n = 0, len(buf)
            while n - pos >= 2:
                size = length.unpack_from(buf, pos)[0]
                if n - pos < 2 + size:
                    break
                # type 0x0027, source, destination (main group in the top 5 bits)
                flood = size >= 6 and buf[pos + 2] == 0 and buf[pos + 3] == 0x27 and 1 <= buf[pos + 6] >> 3 <= 3
                counts[0 if flood else 1] += 1
                pos += 2 + size
            del buf[:pos]
    s.close()


# ---------------------------------------------------------------- phases

class Background:
    """A steady flood from the bus at `rate` telegrams/s, sent by a process of
    its own so that it does not hold this process's interpreter lock while
    the probes are timed."""

    def __init__(self, bus, rate):
        self.bus, self.rate = bus, rate
        ctx = mp.get_context("fork")
        self.sent_v = ctx.Value("q", 0)
        self.stop_v = ctx.Value("b", 0)
        self.p = ctx.Process(target=self._run, daemon=True)
        self.p.start()

    def _run(self):
        self.bus.for_child()
        t0 = time.perf_counter()
        sent = 0
        while not self.stop_v.value:
            due = int((time.perf_counter() - t0) * self.rate)
            n = min(due - sent, 200)
            if n > 0:
                sent += self.bus.send_flood(sent, n, 1.0)
                self.sent_v.value = sent
            time.sleep(0.001)

    @property
    def sent(self):
        return self.sent_v.value

    def stop(self):
        self.stop_v.value = 1
        self.p.join(10)


def wake_delay_process(seconds, out):
    lates = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        t0 = time.perf_counter()
        time.sleep(0.001)
        lates.append((time.perf_counter() - t0 - 0.001) * 1e3)
    out.send((pct(lates, 50), pct(lates, 99)))


class WakeDelay:
    """How late a 1 ms sleep wakes on this machine while the probes run: the
    scheduling noise that every latency figure here carries as well."""

    def __init__(self, seconds):
        ctx = mp.get_context("fork")
        self.rx, tx = ctx.Pipe(False)
        self.p = ctx.Process(target=wake_delay_process, args=(seconds, tx), daemon=True)
        self.p.start()

    def result(self):
        got = self.rx.recv() if self.rx.poll(120) else (float("nan"), float("nan"))
        self.p.join(5)
        return {"host_wake_delay_p50_ms": got[0], "host_wake_delay_p99_ms": got[1]}


def warm_up(bus, probe, timeout=30):
    """True once a probe from the bus reaches the panel (the line is up)."""
    end = time.monotonic() + timeout
    n = 0
    while time.monotonic() < end:
        n += 1
        key = struct.pack(">f", -float(n))
        bus.send_probe(key)
        if probe.wait_value(key, 0.5) is not None:
            return True
    return False


def latency(bus, probe, count, gap_s):
    """Probes one at a time: returns (bus->panel ms list, panel->bus ms list).

    The pause between probes is gap_s plus up to 10 ms at random: a fixed
    pause would keep every probe at the same point of the main loop's 10 ms
    cycle and measure that one point instead of the spread."""
    b2p, p2b = [], []
    pause = random.Random(count)
    seq = int(time.time()) & 0xFFFF
    for i in range(count):
        seq += 1
        key = struct.pack(">f", float(seq))
        t0 = time.perf_counter()
        bus.send_probe(key)
        t1 = probe.wait_value(key, 2.0)
        if t1 is not None:
            b2p.append((t1 - t0) * 1e3)
        time.sleep(gap_s + pause.uniform(0, 0.01))
        key = struct.pack(">f", float(seq + 0.5))
        t0 = time.perf_counter()
        probe.write(gc.PROBE_PANEL, key)
        t1 = bus.wait_frame(key, 2.0)
        if t1 is not None:
            p2b.append((t1 - t0) * 1e3)
        time.sleep(gap_s + pause.uniform(0, 0.01))
    return b2p, p2b


def summarize_latency(name, b2p, p2b, count, noise=None):
    r = dict(noise or {})
    r.update({"bus_to_panel_p50_ms": pct(b2p, 50), "bus_to_panel_p99_ms": pct(b2p, 99),
         "panel_to_bus_p50_ms": pct(p2b, 50), "panel_to_bus_p99_ms": pct(p2b, 99),
         "probes": count, "bus_to_panel_lost": count - len(b2p), "panel_to_bus_lost": count - len(p2b)})
    log("  %-34s bus->panel p50 %6.2f p99 %6.2f ms (lost %d) | panel->bus p50 %6.2f p99 %6.2f ms (lost %d)"
        % (name, r["bus_to_panel_p50_ms"], r["bus_to_panel_p99_ms"], r["bus_to_panel_lost"],
           r["panel_to_bus_p50_ms"], r["panel_to_bus_p99_ms"], r["panel_to_bus_lost"]))
    if noise:
        log("  %-34s a 1 ms sleep of this host wakes late by p50 %.2f p99 %.2f ms"
            % ("", noise["host_wake_delay_p50_ms"], noise["host_wake_delay_p99_ms"]))
    return r


def rate_step(server, bus, panels, apps, rate, seconds, source="bus", writer=None, name=""):
    """Offers `rate` telegrams/s for `seconds`; returns the step's figures.

    accepted: what the line (or the writer's socket) took in that time. A
    line that pushes back, as a TP-UART line does when its reader falls
    behind, takes less than offered; that is no loss. lost: accepted, but
    missing at the client that got the fewest once the queues drained.
    The CPU seconds per 1000 telegrams count from the first telegram until
    the last client has its last one."""
    panels.ask("reset")
    if apps:
        apps.ask("reset")
    mark = server.mark()
    hz = os.sysconf("SC_CLK_TCK")
    c0 = server.cpu_ticks()
    th0 = server.threads_now()
    calls = SyscallCount(server.proc.pid)
    t0 = time.perf_counter()
    sent = 0
    while True:
        el = time.perf_counter() - t0
        if el >= seconds:
            break
        due = min(int(el * rate), int(seconds * rate))
        n = min(due - sent, 500)
        if n > 0:
            if source == "bus":
                # A line that pushes back may hold the rest of the step.
                sent += bus.send_flood(sent, n, max(0.05, seconds - el))
            else:
                writer.send_raw(b"".join(writer_frames[(sent + i) % len(writer_frames)] for i in range(n)))
                sent += n
        time.sleep(0.0005)
    offered_s = time.perf_counter() - t0
    c1 = server.cpu_ticks()
    th1 = server.threads_now()
    by_thread_calls = calls.result()
    rss = server.rss_kb()
    # Let the queues drain, then count.
    last, stable = None, 0
    end = time.monotonic() + 20
    while time.monotonic() < end and stable < 3:
        time.sleep(0.25)
        counts = panels.ask("count")
        now = sum(c[0] for c in counts)
        stable = stable + 1 if now == last else 0
        last = now
    c2 = server.cpu_ticks()
    got = [c[0] for c in counts]
    app_got = [c[0] for c in apps.ask("count")] if apps else []
    lines = server.since(mark)
    drops = [l for l in lines if DROP_RE.search(l)]
    # Passes of the main loop in the 10 s windows that ended during the step.
    passes = [int(l.rsplit(":", 1)[1]) / 10.0 for l in lines if "RT MAIN THREAD  TICKS:" in l]
    threads = thread_figures(th0, th1, offered_s)
    if by_thread_calls is not None:
        for t in threads:
            t["syscalls_per_s"] = by_thread_calls.get(t["thread"], 0) / offered_s
    tot = totals(threads)
    r = {"source": source, "offered_per_s": rate, "seconds": offered_s, "accepted": sent,
         "accepted_per_s": sent / offered_s, "achieved_per_s": sent / offered_s, "sent": sent,
         "panel_min": min(got), "panel_max": max(got), "panels": len(got),
         "clients_closed": sum(1 for c in counts if len(c) > 2 and c[2]),
         "lost_per_panel_max": sent - min(got), "apps_min": min(app_got) if app_got else None,
         "main_loop_passes_per_s": max(passes) if passes else None,
         "cpu_pct": 100.0 * (c1 - c0) / hz / offered_s,
         "cpu_s_per_1000": (c2 - c0) / hz / (sent / 1000.0) if sent else None,
         "wakeups_per_s": tot["wakeups_per_s"], "context_switches_per_s": tot["context_switches_per_s"],
         "wakeups_per_telegram": tot["wakeups_per_s"] * offered_s / sent if sent else None,
         "syscalls_per_telegram": sum(by_thread_calls.values()) / sent if sent and by_thread_calls else None,
         "threads": threads, "rss_kb": rss, "host_load": load_average(),
         "drop_lines": sorted(set(re.sub(r"^\S+ ", "", l) for l in drops))[:8]}
    log("  %-8s %-5s %6d/s offered, %6.0f/s accepted; every client got %d..%d of %d (lost %d)%s%s; CPU %5.1f%%, "
        "%.3f CPU s per 1000, %.0f wake-ups/s, %s system calls per telegram, RSS %d KiB, load %.1f%s%s"
        % (name, source, rate, r["accepted_per_s"], r["panel_min"], r["panel_max"], sent, r["lost_per_panel_max"],
           (", %d clients closed by the other side" % r["clients_closed"]) if r["clients_closed"] else "",
           (", apps got %d" % r["apps_min"]) if apps else "", r["cpu_pct"], r["cpu_s_per_1000"] or 0,
           r["wakeups_per_s"], "%.2f" % r["syscalls_per_telegram"] if r["syscalls_per_telegram"] else "-",
           rss, r["host_load"],
           (", main loop %.0f passes/s" % r["main_loop_passes_per_s"]) if passes else "",
           ("; drops: " + " | ".join(r["drop_lines"])) if drops else ""))
    return r


writer_frames = []


def make_writer_frames():
    global writer_frames
    out = []
    for i in range(4096):
        u = (i * 7919) % 4000
        dst = gc.bus_address(u)
        eis = gc.eis_of(u)
        data = bytes([i & 1]) if eis == 1 else (bytes([0x0C, i & 0xFF]) if eis == 5 else struct.pack(">f", float(i)))
        rec = bytes([1, 1, 250, eis]) + bytes(dst) + bytes([10, CMD_WRITE, len(data) + 1]) + data
        rec += b"\0" * (24 - len(rec))
        out.append(qv.frame(msgids.NetVar, rec))
    writer_frames = out


def reinit_time(server, probe):
    """A full re-initialisation asked for by a panel: first "::close" of a
    daemon to the status pass, from the server's own time stamps."""
    mark = server.mark()
    probe.send(msgids.Req_Reinit)
    if server.wait_for("Update status intern", 40, mark) is None:
        return None
    time.sleep(1.0)
    lines = server.since(mark)
    t_close = next((log_time(l) for l in lines if "::close" in l), None)
    t_done = next((log_time(l) for l in lines if "Update status intern" in l), None)
    t_open = next((log_time(l) for l in lines if STARTED in l), None)
    if t_close is None or t_done is None:
        return None
    return {"reinit_s": t_done - t_close, "reinit_to_script_open_s": (t_open - t_close) if t_open else None,
            "drop_lines": sorted(set(re.sub(r"^\S+ ", "", l) for l in lines if DROP_RE.search(l)))}


# ---------------------------------------------------------------- the two sides

class ServerSide:
    """quorvan4 with its KNX line on `bus`, the probe panel, the panels, the
    app clients and one text API client."""

    name = "quorvan4"

    def __init__(self, args, tmp, bus_class=None):
        os.makedirs(tmp, exist_ok=True)
        self.results = {"bus": "tpuart" if bus_class in (None, TpUartBus) else "knxd", "clients": args.panels}
        self.proc = self.bus = self.probe = self.clients = self.apps = self.api = None
        try:
            self.bus = (bus_class or TpUartBus)(tmp)
            self.port, api_port, ws_port = qs.free_port(), qs.free_port(), qs.free_port()
            base = os.path.join(tmp, "base")
            gc.write_files(base, args.units, args.blocks, args.channels, api_port=api_port, webapp_port=ws_port,
                           knx=self.bus.knx_setting())
            self.proc = Server(args.binary, base, self.port)
            t = self.proc.wait_for(STARTED, 120)
            if t is None:
                raise RuntimeError("server did not start:\n" + "\n".join(self.proc.since(0)[-30:]))
            self.results["start_to_script_open_s"] = t - self.proc.t_start
            if not self.bus.ready(self.proc):
                raise RuntimeError("KNX line not up:\n" + "\n".join(self.proc.since(0)[-30:]))
            time.sleep(1.0)
            log("[%s] server up in %.2f s (%d units, %d blocks, %d logger channels) on the %s"
                % (self.name, self.results["start_to_script_open_s"], args.units, args.blocks, args.channels,
                   self.bus.name))
            self.probe = ProbePanel(self.port)
            self.clients = Panels(self.port, args.panels)
            self.apps = Apps(ws_port, args.apps) if args.apps else None
            self.api = api_client(api_port)
            if not warm_up(self.bus, self.probe):
                raise RuntimeError("no probe came through from the bus:\n" + "\n".join(self.proc.since(0)[-30:]))
        except BaseException:
            self.close()
            raise

    def describe(self):
        return "%d panels and %d apps on TCP, one text API client" % (len(self.clients.conns),
                                                                      len(self.apps.conns) if self.apps else 0)

    def close(self):
        for x in (self.probe, self.clients, self.apps):
            if x:
                x.close()
        if self.api:
            self.api.close()
        if self.proc:
            self.results["server_drop_lines_total"] = len([l for l in self.proc.since(0) if DROP_RE.search(l)])
            if self.proc.proc.poll() is None:
                self.results["rss_at_end_kb"] = self.proc.rss_kb()
            self.proc.stop()
        if self.bus:
            self.bus.close()
        self.proc = self.bus = self.probe = self.clients = self.apps = self.api = None


class KnxdSide:
    """knxd in the server's place: its TP-UART driver on a line simulator of
    its own, as many clients as the server has panels, on TCP or on its Unix
    socket."""

    name = "knxd"

    def __init__(self, args, tmp, transport):
        os.makedirs(tmp, exist_ok=True)
        self.transport = transport
        self.results = {"bus": "knxd alone", "clients": args.panels, "transport": transport}
        self.proc = self.bus = self.probe = self.clients = None
        self.apps = None
        try:
            self.bus = TpUartBus(tmp)
            self.proc = KnxdAlone(os.path.join(tmp, "knxd.sock"), self.bus.link, args.panels,
                                  KNXD_TCP_PORT if transport == "tcp" else None)
            self.probe = KnxdProbeClient(self.proc.addr)
            self.clients = Workers(args.panels, knxd_client_process, (self.proc.addr,), "a knxd client",
                                   indexed=True)
            if not warm_up(self.bus, self.probe):
                raise RuntimeError("no probe came through knxd")
            log("[%s] TP-UART simulator -> knxd -> %d clients on %s" % (self.name, args.panels, self.describe()))
        except BaseException:
            self.close()
            raise

    def describe(self):
        return "TCP" if self.transport == "tcp" else "its Unix socket"

    def close(self):
        for x in (self.probe, self.clients):
            if x:
                x.close()
        if self.proc:
            self.proc.stop()
        if self.bus:
            self.bus.close()
        self.proc = self.bus = self.probe = self.clients = None


def in_turn(sides, k):
    """The sides in the order of phase k: first one way, then the other, so
    that neither always meets the host a few seconds later."""
    return list(sides) if k % 2 == 0 else list(reversed(sides))


# ---------------------------------------------------------------- phases of a side

def idle_phase(side, args):
    m = side.proc.measure(args.idle_seconds)
    r = {k: m[k] for k in ("cpu_pct", "wakeups_per_s", "context_switches_per_s", "rss_kb", "host_load",
                           "threads")}
    r["thread_count"] = m["thread_count"]
    if isinstance(side, ServerSide):
        r["rss_peak_since_start_kb"] = side.proc.rss_peak_kb()
    log("  %-8s idle, every client connected: CPU %.2f%% of one core, %.1f wake-ups/s, %.1f context switches/s, "
        "RSS %d KiB, %d threads, load %.1f"
        % (side.name, r["cpu_pct"], r["wakeups_per_s"], r["context_switches_per_s"], r["rss_kb"],
           r["thread_count"], r["host_load"]))
    return r


def latency_quiet(side, args):
    noise = WakeDelay(args.probes * 0.03)
    b2p, p2b = latency(side.bus, side.probe, args.probes, 0.01)
    side.results["latency_quiet"] = summarize_latency("%-8s latency, quiet" % side.name, b2p, p2b, args.probes,
                                                      noise.result())


def latency_loaded(side, args):
    bg = Background(side.bus, args.background_rate)
    time.sleep(0.5)
    noise = WakeDelay(args.probes * 0.03)
    b2p, p2b = latency(side.bus, side.probe, args.probes, 0.01)
    bg.stop()
    side.results["latency_loaded"] = summarize_latency("%-8s latency, %d/s from the bus" % (side.name,
                                                                                         args.background_rate),
                                                       b2p, p2b, args.probes, noise.result())
    time.sleep(2.0)


def rate_summary(steps):
    """The highest offered rate the line accepted in full (95 % and more),
    and the telegrams lost over all steps (accepted, not delivered)."""
    full = [r["offered_per_s"] for r in steps if r["accepted_per_s"] >= 0.95 * r["offered_per_s"]]
    return {"accepted_in_full_up_to": max(full) if full else 0,
            "lost_total": sum(r["lost_per_panel_max"] for r in steps),
            "without_loss_up_to": max([r["offered_per_s"] for r in steps if r["lost_per_panel_max"] == 0
                                       and r["accepted_per_s"] >= 0.95 * r["offered_per_s"]] or [0])}


def bus_rates(sides, args):
    """The rising rates from the bus, each side in turn at every rate."""
    for side in sides:
        side.results["rate_bus"] = []
    for i, rate in enumerate(args.rates):
        for side in in_turn(sides, i):
            side.results["rate_bus"].append(rate_step(side.proc, side.bus, side.clients, side.apps, rate,
                                                      args.step_seconds, name=side.name))
            time.sleep(1.0)
    for side in sides:
        summary = rate_summary(side.results["rate_bus"])
        side.results["rate_bus_summary"] = summary
        side.results["bus_rate_without_loss"] = summary["without_loss_up_to"]
        log("  %-8s accepted in full up to %d/s, lost %d over all steps"
            % (side.name, summary["accepted_in_full_up_to"], summary["lost_total"]))
    for side in sides:
        for r in side.results["rate_bus"]:
            if r["offered_per_s"] == args.background_rate:
                log("  %-8s threads at %d/s from the bus:" % (side.name, r["offered_per_s"]))
                log_threads(r["threads"])


def panel_rates(server, args):
    make_writer_frames()
    writer = qv.QvClient(server.port)
    writer.check_password(gc.PASSWORD)
    threading.Thread(target=drain_socket, args=(writer.sock,), daemon=True).start()
    steps = []
    for rate in args.panel_rates:
        steps.append(rate_step(server.proc, server.bus, server.clients, server.apps, rate, args.step_seconds,
                               source="panel", writer=writer, name=server.name))
        time.sleep(1.0)
    writer.close()
    server.results["rate_panel"] = steps
    ok = [r["offered_per_s"] for r in steps
          if r["lost_per_panel_max"] == 0 and r["accepted_per_s"] >= 0.95 * r["offered_per_s"]]
    server.results["panel_rate_without_loss"] = max(ok) if ok else 0


def reinit_phase(server):
    proc = server.proc
    server.results["rss_peak_before_reinit_kb"] = proc.rss_peak_kb()
    proc.reset_peak()
    r = reinit_time(proc, server.probe)
    server.results["reinit"] = r
    if r:
        time.sleep(2.0)
        r.update({"rss_peak_kb": proc.rss_peak_kb(), "rss_after_kb": proc.rss_kb()})
        log("  full re-initialisation: %.2f s (daemons closed -> status sent), drops: %s; RSS highest "
            "during it %d KiB, after it %d KiB" % (r["reinit_s"], r["drop_lines"] or "none", r["rss_peak_kb"],
                                                   r["rss_after_kb"]))
    time.sleep(1.0)


def side_by_side(args, knxd_transport):
    """The server and (knxd_transport not None) knxd in one run, taking the
    shared phases in turn; then the server's own phases. Returns the results
    of both."""
    tmp = tempfile.mkdtemp(prefix="qv_load_")
    server = knxd = None
    try:
        server = ServerSide(args, os.path.join(tmp, "server"))
        if knxd_transport:
            knxd = KnxdSide(args, os.path.join(tmp, "knxd"), knxd_transport)
        sides = [s for s in (server, knxd) if s]
        time.sleep(2.0)
        log("[side by side] %s; knxd: %s; host load %.1f" % (
            server.describe(), ("%d clients on %s" % (args.panels, knxd.describe())) if knxd else "not run",
            load_average()))
        for side in sides:
            side.results["idle"] = idle_phase(side, args)
        if args.probes:
            for side in sides:
                latency_quiet(side, args)
            for side in reversed(sides):
                latency_loaded(side, args)
        bus_rates(sides, args)
        if knxd:
            knxd.close()
        log("[%s alone] the phases knxd has no part in" % server.name)
        if args.panel_rates:
            panel_rates(server, args)
        if not args.no_reinit:
            reinit_phase(server)
        if args.steady:
            server.results["steady"] = steady(server.proc, server.bus, args)
        return server.results, (knxd.results if knxd else None)
    finally:
        for side in (knxd, server):
            if side:
                side.close()
        shutil.rmtree(tmp, ignore_errors=True)


def tunnel_run(args):
    """The server on knxd's KNXnet/IP tunnel: latency and the bus rates."""
    tmp = tempfile.mkdtemp(prefix="qv_load_tunnel_")
    server = None
    try:
        server = ServerSide(args, tmp, KnxdBus)
        time.sleep(2.0)
        if args.probes:
            latency_quiet(server, args)
            latency_loaded(server, args)
        bus_rates([server], args)
        return server.results
    finally:
        if server:
            server.close()
        shutil.rmtree(tmp, ignore_errors=True)


def compare_with_knxd(ours, theirs):
    """Each figure of the server beside knxd's from the same run, with the
    ratio (server / knxd)."""
    if not ours or not theirs:
        return None
    rows = []

    def add(name, a, b):
        ratio = a / b if a is not None and b not in (None, 0) and b == b else float("nan")
        rows.append({"figure": name, "quorvan4": a, "knxd": b, "ratio": ratio})

    for key in ("cpu_pct", "wakeups_per_s", "context_switches_per_s", "rss_kb"):
        add("idle " + key, ours.get("idle", {}).get(key), theirs.get("idle", {}).get(key))
    for phase in ("latency_quiet", "latency_loaded"):
        for key in ("bus_to_panel_p50_ms", "bus_to_panel_p99_ms", "panel_to_bus_p50_ms", "panel_to_bus_p99_ms"):
            add("%s %s" % (phase, key), ours.get(phase, {}).get(key), theirs.get(phase, {}).get(key))
    by_rate = {r["offered_per_s"]: r for r in theirs.get("rate_bus", [])}
    for r in ours.get("rate_bus", []):
        k = by_rate.get(r["offered_per_s"])
        if not k:
            continue
        n = r["offered_per_s"]
        add("accepted/s, %d/s offered" % n, r["accepted_per_s"], k["accepted_per_s"])
        add("lost, %d/s" % n, r["lost_per_panel_max"], k["lost_per_panel_max"])
        add("CPU %%, %d/s" % n, r["cpu_pct"], k["cpu_pct"])
        add("CPU s per 1000, %d/s" % n, r["cpu_s_per_1000"], k["cpu_s_per_1000"])
        add("wake-ups/s, %d/s" % n, r["wakeups_per_s"], k["wakeups_per_s"])
        add("system calls per telegram, %d/s" % n, r.get("syscalls_per_telegram"), k.get("syscalls_per_telegram"))
    for key in ("accepted_in_full_up_to", "lost_total"):
        add("rates: " + key, ours.get("rate_bus_summary", {}).get(key), theirs.get("rate_bus_summary", {}).get(key))
    log("[beside knxd] same run, phases in turn, %d clients each, knxd's on %s"
        % (theirs.get("clients", 0), theirs.get("transport")))
    log("  %-44s %12s %12s %8s" % ("figure", "quorvan4", "knxd", "ratio"))
    for row in rows:
        def txt(v):
            if v is None or v != v:
                return "-"
            return "%.3f" % v if isinstance(v, float) else str(v)
        log("  %-44s %12s %12s %8s" % (row["figure"], txt(row["quorvan4"]), txt(row["knxd"]), txt(row["ratio"])))
    return rows


def steady(server, bus, args):
    """Constant load for args.steady seconds; RSS sampled every 10 s."""
    log("  steady load: %d/s from the bus for %d s" % (args.steady_rate, args.steady))
    bg = Background(bus, args.steady_rate)
    samples = []
    t0 = time.monotonic()
    hz = os.sysconf("SC_CLK_TCK")
    c0 = server.cpu_ticks()
    mark = server.mark()
    while time.monotonic() - t0 < args.steady:
        time.sleep(min(10.0, max(0.1, args.steady - (time.monotonic() - t0))))
        samples.append((round(time.monotonic() - t0, 1), server.rss_kb()))
        if len(samples) % 30 == 0:
            log("    %5.0f s: RSS %d KiB" % samples[-1])
    bg.stop()
    cpu = 100.0 * (server.cpu_ticks() - c0) / hz / (time.monotonic() - t0)
    first = [kb for s, kb in samples if s <= 120] or [samples[0][1]]
    last = [kb for s, kb in samples if s >= samples[-1][0] - 120]
    r = {"seconds": args.steady, "rate_per_s": args.steady_rate, "sent": bg.sent, "cpu_pct": cpu,
         "rss_first_2min_max_kb": max(first), "rss_last_2min_max_kb": max(last),
         "rss_max_kb": max(kb for _, kb in samples), "samples": samples,
         "drop_lines": sorted(set(re.sub(r"^\S+ ", "", l) for l in server.since(mark) if DROP_RE.search(l)))}
    log("  steady: CPU %.1f%%, RSS first 2 min %d KiB, last 2 min %d KiB, max %d KiB; drops: %s"
        % (cpu, r["rss_first_2min_max_kb"], r["rss_last_2min_max_kb"], r["rss_max_kb"], r["drop_lines"] or "none"))
    return r


def split_latency(args):
    """Where the time of a probe goes, from the server's own trace lines
    (millisecond stamps of the same clock): a second, short server with the
    KNX and client traces on, quiet, probes only.

    bus -> panel: inject -> "<-TPUART" (line, TP-UART reader)
                  -> "->TCP" (main loop queue and pass) -> panel (writer, socket)
    panel -> bus: write -> "<-TCP" (reader, main loop queue and pass)
                  -> "TPUART->" (KNX daemon's worker) -> frame on the line
    """
    tmp = tempfile.mkdtemp(prefix="qv_load_split_")
    server = bus = probe = None
    out = {}
    try:
        bus = TpUartBus(tmp)
        port = qs.free_port()
        base = os.path.join(tmp, "base")
        gc.write_files(base, args.units, args.blocks, args.channels, knx=bus.knx_setting())
        gc.write(os.path.join(base, "config_default"), "quorvan_daemon.ini",
                 "[Logging]\nLogKNXIn=1\nLogKNXOut=1\nLogNetworkIn=1\nLogNetworkOut=1\n")
        server = Server(args.binary, base, port)
        if server.wait_for(STARTED, 120) is None:
            return None
        probe = ProbePanel(port)
        if not warm_up(bus, probe):
            return None
        time.sleep(2.0)
        b2p, p2b = [], []
        pause = random.Random(args.probes)
        for i in range(args.probes):
            key = struct.pack(">f", 7000.0 + i)
            w0, t0 = time.time(), time.perf_counter()
            bus.send_probe(key)
            t1 = probe.wait_value(key, 2.0)
            if t1 is not None:
                b2p.append((key.hex().upper(), w0, w0 + (t1 - t0)))
            time.sleep(0.01 + pause.uniform(0, 0.01))
            key = struct.pack(">f", 9000.0 + i)
            w0, t0 = time.time(), time.perf_counter()
            probe.write(gc.PROBE_PANEL, key)
            t1 = bus.wait_frame(key, 2.0)
            if t1 is not None:
                p2b.append((key.hex().upper(), w0, w0 + (t1 - t0)))
            time.sleep(0.01 + pause.uniform(0, 0.01))
        time.sleep(0.5)
        stamps = {}
        for line in server.since(0):
            for tag in ("<-TPUART:", "->TCP:", "<-TCP:", "TPUART->:"):
                if tag in line:
                    m = re.search(r"\s([0-9A-F]{8})\s", line)
                    if m:
                        stamps.setdefault((tag, m.group(1)), log_time(line))

        def day(w):
            lt = time.localtime(w)
            return lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec + (w % 1)

        def legs(samples, tags):
            cols = [[] for _ in range(len(tags) + 1)]
            for key, w0, w1 in samples:
                ts = [stamps.get((t, key)) for t in tags]
                if None in ts:
                    continue
                points = [day(w0)] + ts + [day(w1)]
                for k in range(len(points) - 1):
                    cols[k].append((points[k + 1] - points[k]) * 1e3)
            return [{"p50_ms": pct(c, 50), "p99_ms": pct(c, 99), "n": len(c)} for c in cols]

        out["bus_to_panel"] = dict(zip(["line_to_tpuart_reader", "main_loop", "writer_to_panel"],
                                       legs(b2p, ["<-TPUART:", "->TCP:"])))
        out["panel_to_bus"] = dict(zip(["panel_to_main_loop", "knx_daemon_worker", "tpuart_to_line"],
                                       legs(p2b, ["<-TCP:", "TPUART->:"])))
        for way, parts in out.items():
            log("  split %-13s %s" % (way, " | ".join("%s p50 %.1f p99 %.1f ms" % (k, v["p50_ms"], v["p99_ms"])
                                                      for k, v in parts.items())))
    finally:
        if probe:
            probe.close()
        if server:
            server.stop()
        if bus:
            bus.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--units", type=int, default=5000)
    ap.add_argument("--blocks", type=int, default=1000)
    ap.add_argument("--channels", type=int, default=1000)
    ap.add_argument("--panels", type=int, default=10, help="the server's panels, and knxd's clients")
    ap.add_argument("--apps", type=int, default=4)
    ap.add_argument("--probes", type=int, default=200, help="latency probes per direction and phase (0: none)")
    ap.add_argument("--idle-seconds", type=float, default=15)
    ap.add_argument("--background-rate", type=int, default=2000)
    ap.add_argument("--rates", default="2000,5000,10000,15000", help="bus telegrams/s, one step each")
    ap.add_argument("--panel-rates", default="1000,2000,5000,8000", help="panel telegrams/s")
    ap.add_argument("--knxd-rates", default="500,1000,2000,5000", help="bus telegrams/s through knxd's tunnel")
    ap.add_argument("--step-seconds", type=float, default=20)
    ap.add_argument("--steady", type=int, default=0, help="seconds of steady load for the memory check (0: none)")
    ap.add_argument("--steady-rate", type=int, default=2000)
    ap.add_argument("--knxd", choices=["auto", "on", "off"], default="auto",
                    help="the server through knxd's KNXnet/IP tunnel afterwards")
    ap.add_argument("--knxd-alone", choices=["auto", "on", "off"], default="auto",
                    help="knxd beside the server in the same run, on a line simulator of its own")
    ap.add_argument("--knxd-transport", choices=["tcp", "unix"], default="tcp",
                    help="how knxd's clients connect (the panels always use TCP)")
    ap.add_argument("--no-split", action="store_true", help="leave out the split run")
    ap.add_argument("--no-reinit", action="store_true")
    ap.add_argument("--json", help="write the figures here")
    ap.add_argument("--smoke", action="store_true",
                    help="every phase once with small figures (about a minute): shows that the driver still runs")
    args = ap.parse_args()
    if args.smoke:
        args.units, args.blocks, args.channels, args.panels, args.apps, args.probes = 300, 50, 50, 2, 1, 3
        args.idle_seconds, args.background_rate, args.step_seconds = 0.5, 500, 1.0
        # One flood above what a line takes, so that it pushes back.
        args.rates, args.panel_rates, args.knxd_rates = "60000", "500", "500"
    args.binary = os.path.abspath(args.binary)
    args.rates = [int(x) for x in str(args.rates).split(",") if x]
    args.panel_rates = [int(x) for x in str(args.panel_rates).split(",") if x]
    args.knxd_rates = [int(x) for x in str(args.knxd_rates).split(",") if x]

    have_knxd = shutil.which("knxd") is not None
    if not netns.inside(NETNS_MARK) and netns.available():
        code = netns.rerun_inside(NETNS_MARK, knxd_peer.NETNS_SETUP)
        if code is not None:
            sys.exit(code)
        log("  the network namespace could not be set up: the run goes on without one")
    in_ns = netns.inside(NETNS_MARK)

    transport = None
    if args.knxd_alone == "on" or (args.knxd_alone == "auto" and have_knxd and not args.steady):
        transport = args.knxd_transport
        if transport == "tcp" and not in_ns:
            log("  knxd's clients go to its Unix socket: on TCP it would listen on the machine's network "
                "(a private network namespace needs root); the transports differ")
            transport = "unix"
    results = {"host": {"cpus": os.cpu_count(), "cpus_allowed": len(os.sched_getaffinity(0)),
                        "load_at_start": load_average(), "network_namespace": in_ns}}
    results["tpuart"], results["knxd_alone"] = side_by_side(args, transport)
    results["beside_knxd"] = compare_with_knxd(results["tpuart"], results["knxd_alone"])
    if not args.steady and args.probes and not args.no_split:
        log("[split] where a probe's time goes, from the server's trace stamps")
        results["split"] = split_latency(args)
    if args.knxd == "on" or (args.knxd == "auto" and have_knxd and in_ns and not args.steady):
        if in_ns:
            log("[knxd tunnel] the server on knxd's KNXnet/IP tunnel")
            args.rates = args.knxd_rates
            results["knxd"] = tunnel_run(args)
        else:
            log("  the run through knxd's tunnel needs a private network namespace (root): left out")
    results["host"]["load_at_end"] = load_average()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
