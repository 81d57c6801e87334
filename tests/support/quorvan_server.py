"""Runs the real quorvan4 binary for end-to-end tests.

A test makes a temporary base directory (make_base_dir), starts the server
in it (QuorvanServer), waits for log lines and stops it again. Every test
script gets --binary, --source and --build from the build (qv_pytest).
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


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


def wait_until(predicate, timeout=15):
    """The first true result of predicate(), asked every 50 ms; None on time-out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(0.05)
    return None


def touch_later(path, seconds=10):
    """Gives a file a modification time the server has not seen yet."""
    stamp = time.time() + seconds
    os.utime(path, (stamp, stamp))


class QuorvanServer:
    """One server process with its standard output collected line by line."""

    def __init__(self, binary, base_dir, args=(), env=None):
        self.binary = binary
        self.base_dir = base_dir
        self.args = list(args)
        self.env = env  # None: this process's environment
        self.proc = None
        self.lines = []
        self._lock = threading.Lock()
        self._reader = None

    def start(self):
        self.proc = subprocess.Popen([self.binary] + self.args, cwd=self.base_dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     errors="replace", env=self.env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        with self._lock:
            return list(self.lines)

    def count(self, text):
        return sum(text in line for line in self.output())

    def wait_for(self, text, timeout, times=1):
        """Waits until text has appeared in `times` lines; False on time-out
        or when the process ended first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.count(text) >= times:
                return True
            if self.proc.poll() is not None:
                time.sleep(0.2)  # let the reader take the last lines
                return self.count(text) >= times
            time.sleep(0.05)
        return False

    def rss_kb(self):
        return proc_status_field(self.proc.pid, "VmRSS")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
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
    which the server never uses."""

    def __init__(self, binary, base_dir, args, fake_start, rate=1):
        fake = "@" + fake_start + ("" if rate == 1 else " x%d" % rate)
        env = dict(os.environ, LD_PRELOAD=FAKETIME_LIB, FAKETIME=fake,
                   FAKETIME_DONT_FAKE_MONOTONIC="1", TZ="UTC")
        # A sanitizer build wants its runtime first; the preload comes before it.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""),
                                                   "verify_asan_link_order=0"]))
        super().__init__(binary, base_dir, args, env=env)


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port that nothing listens on right now."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def remove_base_dir(base):
    shutil.rmtree(base, ignore_errors=True)


def end_run(base, server=None, clients=()):
    """A test's clean-up: its client connections, its server, its base directory."""
    for c in clients:
        c.close()
    if server:
        server.stop()
    remove_base_dir(base)


