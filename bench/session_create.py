#!/usr/bin/python3
"""Time from `new` to the first thing a session's shell does, sandboxed and not.

  session_create.py BUILD_DIR [iterations]

The sandboxed side is `dunecell-test-images start` (the daemon in its outer
sandbox, each session in a sandbox of its own, busybox test images); the
other is `ferrowlight start` (sessions on the host). Each session's shell
prints a line and creates a file in its folder at once; the time runs from
starting `new` until that file exists. The two daemons run side by side and
the creations alternate in pairs. Prints the median and the spread of both
and the ratios (median of the pairs' ratios, of the medians, of the minima).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import accepts, own_home, wait_until


class Daemon:
    """One daemon and its workspace folder; `create` times one session."""

    def __init__(self, exe, home, ws, sandboxed):
        self.exe, self.home, self.ws, self.sandboxed = exe, home, ws, sandboxed
        os.makedirs(ws, exist_ok=True)
        args = [exe, "--home", home, "start"] + (["--expose", ws] if sandboxed else [])
        self.log = open(os.path.join(home, "bench-daemon.log"), "w")
        # A home of its own: a sandboxed session binds the Claude project
        # history of its workspace from there, which would be the user's.
        self.env = own_home(home)
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=self.log, env=self.env)
        wait_until(f"the daemon in {home}", lambda: accepts(os.path.join(home, "sock")), 60, 0.0005)
        self.count = 0

    def create(self):
        d = os.path.join(self.ws, f"s{self.count}")
        self.count += 1
        os.makedirs(d)
        ready = os.path.join(d, "ready")
        # The child starts in its workspace: a relative path reaches it on both sides.
        t0 = time.monotonic()
        subprocess.run([self.exe, "--home", self.home, "new", "--cwd", d, "--", "/bin/sh", "-c",
                        "echo first; : >ready; exec sleep 60"], check=True, stdout=subprocess.DEVNULL, env=self.env)
        wait_until(f"session {self.count} in {self.home}", lambda: os.path.exists(ready), 30, 0.0005)
        return (time.monotonic() - t0) * 1000

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def main():
    build = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    root = tempfile.mkdtemp()
    daemons = []
    try:
        sb_home, host_home = os.path.join(root, "sb"), os.path.join(root, "host")
        for h in (sb_home, host_home):
            os.makedirs(h)
        exe = os.path.join(build, "dunecell-test-images")
        subprocess.run([exe, "--home", sb_home, "sandbox", "provision", "--from", os.path.join(build, "test-images")],
                       check=True, stderr=subprocess.DEVNULL)
        ws = os.path.join(root, "ws")
        sb = Daemon(exe, sb_home, os.path.join(ws, "sb"), True)
        daemons.append(sb)
        host = Daemon(os.path.join(build, "ferrowlight"), host_home, os.path.join(ws, "host"), False)
        daemons.append(host)
        # Pairs, the order switching each time, so a change in the machine's
        # load falls on both sides alike.
        sandboxed, on_host, ratios = [], [], []
        for i in range(n):
            if i % 2 == 0:
                a = sb.create()
                b = host.create()
            else:
                b = host.create()
                a = sb.create()
            sandboxed.append(a)
            on_host.append(b)
            ratios.append(a / b)
        for name, t in (("sandboxed (dunecell)", sandboxed), ("host (ferrowlight)", on_host)):
            print(f"{name:22} median {statistics.median(t):7.1f} ms  min {min(t):7.1f}  max {max(t):7.1f}  ({n} sessions)")
        print(f"ratio sandboxed/host: median of the pairs {statistics.median(ratios):.2f}, "
              f"of the medians {statistics.median(sandboxed) / statistics.median(on_host):.2f}, "
              f"of the minima {min(sandboxed) / min(on_host):.2f}")
    finally:
        for d in daemons:
            d.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
