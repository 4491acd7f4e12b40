"""What the Python benchmarks share: waiting on a condition with a limit,
and asking whether a daemon's socket accepts."""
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
