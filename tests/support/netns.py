"""A private network namespace for a test or a peer that must not touch the
machine's own network: third-party daemons (some join multicast groups on
every interface even when told to serve on loopback) and fixed or
privileged ports.

The namespace is made with `unshare -n`; its loopback is brought up with
`ip link set lo up`, then the caller's own set-up commands run (a veth pair,
a route). Everything started in it sees only that loopback and those links,
so nothing sent there leaves the machine.

Usual use: a test script runs itself again inside a namespace, so that the
server under test and its peer share the namespace's loopback:

    netns.run_in_namespace(MARK, lambda: unittest.main(...), SETUP)

which runs the tests inside the namespace, or here without one (skip what
needs it).
"""
import os
import shutil
import subprocess
import sys

# Exit status of the wrapper when the namespace's set-up failed.
SETUP_FAILED = 97


def available():
    """True when this process may make network namespaces (root, unshare
    and ip installed, and the kernel allows it)."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return False
    return subprocess.call(["unshare", "-n", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0


def command(argv, setup=()):
    """The command line that runs argv in a namespace of its own: loopback
    up, then each of the shell commands in setup; exit status SETUP_FAILED
    when any of them fails."""
    steps = " && ".join(["ip link set lo up"] + list(setup))
    script = "{ %s; } >/dev/null 2>&1 || exit %d; exec \"$@\"" % (steps, SETUP_FAILED)
    return ["unshare", "-n", "sh", "-c", script, "sh"] + list(argv)


def inside(mark):
    """True in a process that rerun_inside started with this mark."""
    return os.environ.get(mark) == "1"


def rerun_inside(mark, setup=(), argv=None):
    """Runs this script (or argv) again in a private namespace, with `mark`
    set in its environment, and returns its exit status; None when the
    namespace could not be set up, so the caller goes on without one."""
    argv = argv if argv is not None else [sys.executable] + sys.argv
    env = dict(os.environ, **{mark: "1"})
    code = subprocess.call(command(argv, setup), env=env)
    return None if code == SETUP_FAILED else code


def run_in_namespace(mark, main, setup=()):
    """Runs this script again in a namespace of its own and exits with its
    status; `main` runs the tests there, or here when no namespace can be
    made."""
    if not inside(mark) and available():
        code = rerun_inside(mark, setup)
        if code is not None:
            sys.exit(code)
    main()
