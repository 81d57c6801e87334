"""knxd as the KNXnet/IP peer: a tunnel server on a dummy line, with its
local socket for the test's own group telegrams."""

import os
import subprocess
import time


def start_knxd(sockpath, timeout=10.0):
    """Starts knxd serving a tunnel, with its local socket at sockpath;
    returns the process once the socket is there (or the time is up)."""
    proc = subprocess.Popen(
        ["knxd", "-e", "0.0.1", "-E", "0.0.2:8", "-u", sockpath, "-T", "-I", "v0", "-S", "-b", "dummy:"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + timeout
    while not os.path.exists(sockpath) and time.monotonic() < end:
        time.sleep(0.05)
    return proc
