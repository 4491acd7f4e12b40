#!/usr/bin/python3
"""Time from `new` to the first thing a session's shell does, sandboxed and not.

  session_create.py BUILD_DIR [iterations]

The sandboxed side is `dunecell-test-images start` (the daemon in its outer
sandbox, each session in a sandbox of its own, busybox test images); the
other is `ferrowlight start` (sessions on the host). Each session's shell
prints a line and creates a file in its folder at once; the time runs from
starting `new` until that file exists. Prints the median and the spread of
both and their ratio.
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def accepts(path):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def wait_for(pred, secs, what):
    deadline = time.monotonic() + secs
    while not pred():
        if time.monotonic() > deadline:
            sys.exit(f"session_create: timed out waiting for {what}")
        time.sleep(0.0005)


def run(exe, home, ws, n, sandboxed):
    os.makedirs(ws, exist_ok=True)
    args = [exe, "--home", home, "start"] + (["--expose", ws] if sandboxed else [])
    log = open(os.path.join(home, "bench-daemon.log"), "w")
    daemon = subprocess.Popen(args, stdout=log, stderr=log)
    try:
        wait_for(lambda: accepts(os.path.join(home, "sock")), 60, "the daemon")
        times = []
        for i in range(n):
            d = os.path.join(ws, f"s{i}")
            os.makedirs(d)
            ready = os.path.join(d, "ready")
            probe = "/workspace/ready" if sandboxed else ready
            t0 = time.monotonic()
            subprocess.run([exe, "--home", home, "new", "--cwd", d, "--", "/bin/sh", "-c",
                            f"echo first; : >{probe}; exec sleep 60"], check=True, stdout=subprocess.DEVNULL)
            wait_for(lambda: os.path.exists(ready), 30, f"session {i}")
            times.append((time.monotonic() - t0) * 1000)
        return times
    finally:
        daemon.terminate()
        daemon.wait()


def main():
    build = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    root = tempfile.mkdtemp()
    try:
        sb_home, host_home = os.path.join(root, "sb"), os.path.join(root, "host")
        for h in (sb_home, host_home):
            os.makedirs(h)
        exe = os.path.join(build, "dunecell-test-images")
        subprocess.run([exe, "--home", sb_home, "sandbox", "provision", "--from", os.path.join(build, "test-images")],
                       check=True, stderr=subprocess.DEVNULL)
        ws = os.path.join(root, "ws")
        sandboxed = run(exe, sb_home, os.path.join(ws, "sb"), n, True)
        host = run(os.path.join(build, "ferrowlight"), host_home, os.path.join(ws, "host"), n, False)
        for name, t in (("sandboxed (dunecell)", sandboxed), ("host (ferrowlight)", host)):
            print(f"{name:22} median {statistics.median(t):7.1f} ms  min {min(t):7.1f}  max {max(t):7.1f}  ({n} sessions)")
        print(f"ratio sandboxed/host: {statistics.median(sandboxed) / statistics.median(host):.2f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
