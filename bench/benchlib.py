"""What the Python benchmarks share: waiting on a condition with a limit,
asking whether a daemon's socket accepts, and a daemon's own HOME."""
import os
import socket
import sys
import time


def wait_until(what, check, limit=30, step=0.05):
    end = time.monotonic() + limit
    while not check():
        if time.monotonic() > end:
            sys.exit("timed out waiting for " + what)
        time.sleep(step)


def accepts(path):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def own_home(state_home):
    """The environment of a daemon whose state is in STATE_HOME, with a HOME
    of its own beside it: a sandboxed session binds the Claude project
    history of its workspace from HOME, which would be the user's."""
    home = state_home.rstrip("/") + "-user"
    os.makedirs(home, exist_ok=True)
    return dict(os.environ, HOME=home)
