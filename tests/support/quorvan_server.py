"""Runs the real quorvan4 binary for end-to-end tests.

A test makes a temporary base directory (make_base_dir), starts the server
in it and waits until it is up (start_server, or QuorvanServer.start and
wait_ready), waits for log lines and stops it again. Every test script gets
--binary, --source and --build from the build (qv_pytest). The waits end on
the event they wait for; their time-outs matter only when it never comes.
"""
import argparse
import calendar
import fcntl
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The last line of the start-up: every module has started (the script daemon
# opens last), then the client server. A test that signals the server waits
# for it: the start-up reacts to a signal that comes earlier in its own way.
STARTED = "NETWORK_SVR::thread_sock_writer - enter"


def parse_args(argv=None):
    """The paths qv_pytest passes; the rest of argv is left for unittest."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args, rest = parser.parse_known_args(argv if argv is not None else sys.argv[1:])
    return args, rest


def release_level(build_dir):
    """The release level the build was configured with (5403 or 5308)."""
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith("QV_RELEASE:"):
                return int(line.strip().split("=", 1)[1])
    return 5403


def make_base_dir(files=None, config_dir="config_default"):
    """A fresh base directory with an empty configuration directory; files
    maps paths relative to the base directory to their text."""
    base = tempfile.mkdtemp(prefix="qv_e2e_")
    os.makedirs(os.path.join(base, config_dir), exist_ok=True)
    for rel, text in (files or {}).items():
        write(os.path.join(base, rel), text)
    return base


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def touch_later(path, seconds=10):
    """Gives a file a modification time the server has not seen yet."""
    stamp = time.time() + seconds
    os.utime(path, (stamp, stamp))


def fill_disk(path):
    """Writes the file at path until its file system is full: whole pages,
    then the last page byte by byte."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    for chunk in (4096, 1):
        try:
            while True:
                os.write(fd, b"\0" * chunk)
        except OSError:
            pass
    os.close(fd)


def wait_until(predicate, timeout=20.0, interval=0.02):
    """predicate()'s first true value, or None once `timeout` seconds have
    passed (it is asked once more then)."""
    deadline = time.monotonic() + timeout
    while True:
        last = time.monotonic() >= deadline
        result = predicate()
        if result or last:
            return result or None
        time.sleep(interval)


def connect_tcp(port, timeout=20.0, host="127.0.0.1"):
    """A TCP connection to port once something listens there (a listener
    may open a moment after its module's start-up line)."""
    def attempt():
        try:
            return socket.create_connection((host, port), timeout=5)
        except OSError:
            return None
    sock = wait_until(attempt, timeout, interval=0.05)
    if sock is None:
        raise AssertionError("nothing listens on %s:%d" % (host, port))
    return sock


def udp_port_bound(port):
    """True when a socket of this network namespace is bound to UDP port:
    a server's UDP listener takes datagrams from then on (a datagram sent
    before is lost, and no log line tells the moment)."""
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table, encoding="ascii") as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    if len(fields) > 1 and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            continue
    return False


# The servers this process started that may still run (end_started).
_started = []


class QuorvanServer:
    """One server process with its standard output collected line by line."""

    def __init__(self, binary, base_dir, args=(), env=None):
        self.binary = binary
        self.base_dir = base_dir
        self.args = list(args)
        self.env = env  # None: this process's environment
        self.proc = None
        self.lines = []
        self._changed = threading.Condition()
        self._eof = False
        self._reader = None

    def start(self):
        self.proc = subprocess.Popen([self.binary] + self.args, cwd=self.base_dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     errors="replace", env=self.env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        _started.append(self)
        return self

    def _read(self):
        for line in self.proc.stdout:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._eof = True
            self._changed.notify_all()

    def output(self):
        with self._changed:
            return list(self.lines)

    def log(self):
        """The whole output as one text, for assertion messages."""
        return "\n".join(self.output())

    def tail(self, n=40):
        return "\n".join(self.output()[-n:])

    def count(self, text):
        return sum(text in line for line in self.output())

    def wait_for(self, text, timeout, times=1):
        """Waits until text has appeared in `times` lines; False on time-out
        or when the process ended first."""
        def seen():
            return sum(text in line for line in self.lines) >= times
        with self._changed:
            self._changed.wait_for(lambda: seen() or self._eof, timeout)
            return seen()

    def wait_ready(self, line=STARTED, timeout=60, port=None):
        """Waits for the start-up line and, given a TCP port, until the port
        takes connections. Otherwise the process is ended and the test fails
        with the end of its log."""
        problem = None
        if not self.wait_for(line, timeout):
            problem = "no %r within %d s" % (line, timeout)
        elif port is not None:
            try:
                connect_tcp(port, timeout).close()
            except AssertionError as e:
                problem = str(e)
        if problem:
            code = self.proc.poll()
            self.stop()
            raise AssertionError("quorvan4 did not start (%s%s); its log ends:\n%s" % (
                problem, "" if code is None else ", exit code %d" % code, self.tail()))
        return self

    def rss_kb(self):
        return proc_status_field(self.proc.pid, "VmRSS")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        self._ended()
        if self._reader:
            self._reader.join(timeout=5)
        return code

    def stop(self):
        """Ends the process whatever state it is in."""
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            if self.wait_exit(10) is None:
                self.proc.kill()
                self.proc.wait()
        self._ended()

    def _ended(self):
        if self in _started:
            _started.remove(self)


def proc_status_field(pid, name):
    """A number from /proc/<pid>/status ("VmRSS" in KiB, "Threads"); 0 when
    the field is missing."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0
# Debian's libfaketime (package faketime).
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


class FakeTimeServer(QuorvanServer):
    """The server with its wall clock starting at `fake_start` (UTC), and
    running `rate` times as fast as the real one. The monotonic clock stays
    real, so the tick timers run normally (the 1 s passes follow the wall
    clock's seconds); libfaketime 0.9.10 cannot fake absolute sleeps on it,
    which the server never uses. Given a `clock_file`, the clock runs at the
    real rate and set_clock sets it while the server runs, as NTP or a panel
    would."""

    def __init__(self, binary, base_dir, args, fake_start, rate=1, clock_file=None):
        env = dict(os.environ, LD_PRELOAD=FAKETIME_LIB, FAKETIME_DONT_FAKE_MONOTONIC="1", TZ="UTC")
        self.clock_file = clock_file
        if clock_file:
            # FAKETIME would win over the file, which libfaketime reads
            # again once a second.
            env.pop("FAKETIME", None)
            env.update(FAKETIME_TIMESTAMP_FILE=clock_file, FAKETIME_CACHE_DURATION="1")
            self.set_clock(fake_start)
        else:
            env["FAKETIME"] = "@" + fake_start + ("" if rate == 1 else " x%d" % rate)
        # A sanitizer build wants its runtime first; the preload comes before it.
        # Clang's allocator reads the clock when it maps a size class's first
        # memory, for its release to the system: that read enters
        # libfaketime, whose set-up allocates, and the allocator's own lock
        # is held, so the program hangs before main. The release is off.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""),
                                                   "verify_asan_link_order=0",
                                                   "allocator_release_to_os_interval_ms=-1"]))
        super().__init__(binary, base_dir, args, env=env)

    def set_clock(self, fake_now):
        """Sets the wall clock to fake_now ("YYYY-MM-DD hh:mm:ss", UTC); the
        server sees it within two seconds."""
        stamp = calendar.timegm(time.strptime(fake_now, "%Y-%m-%d %H:%M:%S"))
        # The file holds an offset from the real time. It is replaced whole,
        # so libfaketime never reads half of it.
        write(self.clock_file + ".new", "%+d\n" % round(stamp - time.time()))
        os.replace(self.clock_file + ".new", self.clock_file)

    def stop(self):
        """Also removes libfaketime's shared memory of the process, which the
        server's _exit leaves behind: a later process of the same id would
        not start under libfaketime."""
        super().stop()
        if self.proc and self.proc.poll() is not None:
            for name in ("faketime_shm_%d", "sem.faketime_sem_%d"):
                try:
                    os.remove(os.path.join("/dev/shm", name % self.proc.pid))
                except FileNotFoundError:
                    pass


def start_server(binary, base_dir, args=(), env=None, ready=STARTED, port=None, timeout=60, cls=QuorvanServer):
    """A started server that is up (QuorvanServer.wait_ready)."""
    return cls(binary, base_dir, args, env).start().wait_ready(ready, timeout, port)


# Ports this process holds for its servers: a lock on a file of the port's
# number, which no other test process gets until this one ends.
_held_ports = []


def _hold_port(port):
    """True when this process now holds the port against every other test
    process of the machine, whichever test run it belongs to."""
    folder = os.environ.get("QV_TEST_PORT_LOCKS", os.path.join(tempfile.gettempdir(), "qv-test-ports"))
    os.makedirs(folder, exist_ok=True)
    fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _held_ports.append(fd)
    return True


def free_port(kind=socket.SOCK_STREAM):
    """A port that nothing uses right now, taken below the range the system
    hands out to outgoing connections (and below the security test's source
    ports): a port from those ranges can go to a parallel test's connection
    before the server binds it. Between the check and the server's bind
    another test could take the same port; so the port is also held with a
    lock for as long as this test process lives."""
    for _ in range(500):
        port = random.randrange(10000, 20000)
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        if _hold_port(port):
            return port
    raise RuntimeError("no free port")


def end_started():
    """Ends every server this process started that still runs: a script's
    last step, whatever failed before it, so that it leaves none behind."""
    while _started:
        _started.pop().stop()


def remove_base_dir(base):
    shutil.rmtree(base, ignore_errors=True)


def end_run(base, server=None, clients=()):
    """A test's clean-up: its client connections, its server, its base directory."""
    for c in clients:
        c.close()
    if server:
        server.stop()
    remove_base_dir(base)


