"""What every fault script keeps around each of its cases: a case that
crashes is said with its traceback and counted as failed, and the servers
it started are ended, whatever it left running; the next case then runs as
it would after a case that ended on its own."""
import contextlib
import signal
import time
import traceback

import quorvan_server as qs


@contextlib.contextmanager
def each_case(name, crashed):
    """Runs the body of the case `name`; a crash is appended to `crashed`."""
    try:
        yield
    except Exception:  # a crash of this case, not of the script: the next case runs
        print("%s crashed:\n%s" % (name, traceback.format_exc()), flush=True)
        crashed.append(name)
    finally:
        qs.end_started()


def stop_server(server):
    """SIGTERM to the server: its exit status and how long its stop took."""
    stopped = time.monotonic()
    server.signal(signal.SIGTERM)
    code = server.wait_exit(120)
    return code, time.monotonic() - stopped
