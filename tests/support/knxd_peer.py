"""knxd as the KNXnet/IP peer: a tunnel server on a dummy line, with its
local socket for the test's own group telegrams. knxd runs only in a private
network namespace (netns.py) set up with NETNS_SETUP."""

import os
import subprocess

import quorvan_server as qs

# knxd joins its multicast group on the interface given with -I: a veth pair
# that exists only inside the namespace, with the multicast route on it.
NETNS_SETUP = ("ip link add v0 type veth peer name v1", "ip addr add 10.99.0.1/24 dev v0",
               "ip link set v0 up", "ip link set v1 up", "ip route add 224.0.0.0/4 dev v0")


def start_knxd(sockpath, timeout=20.0):
    """Starts knxd serving a tunnel, with its local socket at sockpath;
    returns the process once the socket is there (or the time is up).
    What knxd says goes to sockpath + ".log" (said_by_knxd)."""
    with open(sockpath + ".log", "ab") as log:
        proc = subprocess.Popen(
            ["knxd", "-e", "0.0.1", "-E", "0.0.2:8", "-u", sockpath, "-T", "-I", "v0", "-S", "-b", "dummy:"],
            stdout=log, stderr=subprocess.STDOUT)
    qs.wait_until(lambda: os.path.exists(sockpath) or proc.poll() is not None, timeout)
    return proc


def said_by_knxd(sockpath, proc):
    """How knxd runs or ended, and the last of what it said, for a failure's
    message."""
    state = "knxd runs" if proc.poll() is None else "knxd ended with %s" % proc.returncode
    try:
        with open(sockpath + ".log", encoding="utf-8", errors="replace") as f:
            said = f.read()[-2000:]
    except OSError:
        said = ""
    return "%s; it said:\n%s" % (state, said)
