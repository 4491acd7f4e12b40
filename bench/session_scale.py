#!/usr/bin/python3
"""What many idle sessions cost, ferrowlight beside tmux in one run.

  session_scale.py BUILD_DIR [sessions]

Starts `ferrowlight start` on a private home and a tmux server on a private
socket, both under the soft descriptor limit of 1024, makes N `cat`
sessions (windows) in each, one client command per session, and prints for
each: the time to create them, the server's RSS, threads and descriptors
(from /proc) with them, and the time to kill them one by one. Ratios are
ferrowlight / tmux.
"""
import os
import resource
import shutil
import socket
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


def wait_until(what, check, limit=30):
    end = time.monotonic() + limit
    while not check():
        if time.monotonic() > end:
            sys.exit("timed out waiting for " + what)
        time.sleep(0.05)


def usage(pid):
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return {
        "rss_mb": rss / 1024,
        "threads": len(os.listdir(f"/proc/{pid}/task")),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }


def low_nofile():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))


def run_ferrowlight(build, n, tmp):
    fl = os.path.join(build, "ferrowlight")
    home = os.path.join(tmp, "home")
    log = open(os.path.join(tmp, "daemon.log"), "wb")
    daemon = subprocess.Popen([fl, "--home", home, "start"], stdout=subprocess.DEVNULL, stderr=log,
                              preexec_fn=low_nofile)
    try:
        wait_until("the daemon", lambda: accepts(os.path.join(home, "sock")))
        base = usage(daemon.pid)
        t0 = time.monotonic()
        for _ in range(n):
            subprocess.run([fl, "--home", home, "new", "--", "cat"], check=True, stdout=subprocess.DEVNULL)
        created = time.monotonic() - t0
        held = usage(daemon.pid)
        ids = [line.split()[0] for line in
               subprocess.run([fl, "--home", home, "ls"], check=True, capture_output=True,
                              text=True).stdout.splitlines()[1:]]
        if len(ids) != n:
            sys.exit(f"ferrowlight lists {len(ids)} sessions, not {n}")
        t0 = time.monotonic()
        for i in ids:
            subprocess.run([fl, "--home", home, "kill", i], check=True)
        # kill answers before the session is gone: wait for the empty list.
        wait_until("the sessions to go", lambda: len(subprocess.run(
            [fl, "--home", home, "ls"], capture_output=True, text=True).stdout.splitlines()) <= 1, 120)
        killed = time.monotonic() - t0
        return base, held, created, killed
    finally:
        daemon.terminate()
        daemon.wait()


def run_tmux(n, tmp):
    sock = f"bench{os.getpid()}"
    tm = ["tmux", "-L", sock, "-f", "/dev/null"]
    env = dict(os.environ, TMUX_TMPDIR=tmp)
    env.pop("TMUX", None)
    subprocess.run(tm + ["new-session", "-d", "-x", "120", "-y", "36", "sleep 3600"], check=True, env=env,
                   preexec_fn=low_nofile)
    try:
        pid = int(subprocess.run(tm + ["display", "-p", "#{pid}"], check=True, capture_output=True, text=True,
                                 env=env).stdout.strip())
        base = usage(pid)
        t0 = time.monotonic()
        for _ in range(n):
            subprocess.run(tm + ["new-window", "-d", "cat"], check=True, env=env)
        created = time.monotonic() - t0
        held = usage(pid)
        windows = subprocess.run(tm + ["list-windows", "-F", "#{window_id}"], check=True, capture_output=True,
                                 text=True, env=env).stdout.split()[1:]
        if len(windows) != n:
            sys.exit(f"tmux lists {len(windows)} windows, not {n}")
        t0 = time.monotonic()
        for w in windows:
            subprocess.run(tm + ["kill-window", "-t", w], check=True, env=env)
        killed = time.monotonic() - t0
        return base, held, created, killed
    finally:
        subprocess.run(tm + ["kill-server"], env=env)


def main():
    build = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    tmp = tempfile.mkdtemp()
    try:
        fl = run_ferrowlight(build, n, tmp)
        tm = run_tmux(n, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{n} cat sessions, soft descriptor limit 1024")
    print(f"{'':24}{'ferrowlight':>14}{'tmux':>14}{'ratio':>10}")

    def row(name, a, b, fmt="{:.1f}"):
        ratio = a / b if b else float("inf")
        print(f"{name:24}{fmt.format(a):>14}{fmt.format(b):>14}{ratio:>10.2f}")

    for key, label in (("rss_mb", "RSS added (MB)"), ("threads", "threads added"), ("fds", "descriptors added")):
        row(label, fl[1][key] - fl[0][key], tm[1][key] - tm[0][key])
    for key, label in (("rss_mb", "RSS total (MB)"), ("threads", "threads total"), ("fds", "descriptors total")):
        row(label, fl[1][key], tm[1][key])
    row("create all (s)", fl[2], tm[2], "{:.2f}")
    row("kill all (s)", fl[3], tm[3], "{:.2f}")


if __name__ == "__main__":
    main()
