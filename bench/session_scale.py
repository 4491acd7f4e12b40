#!/usr/bin/python3
"""What many idle sessions cost, ferrowlight beside tmux in one run.

  session_scale.py BUILD_DIR [sessions] [--exited]

Starts `ferrowlight start` on a private home and a tmux server on a private
socket, both under the soft descriptor limit of 1024, makes N `cat`
sessions (windows) in each, one client command per session, and prints for
each: the time to create them, the server's RSS, threads and descriptors
(from /proc) with them, and the time to kill them one by one. Ratios are
ferrowlight / tmux. With --exited every `cat` is ended before the kill (tmux
keeps its dead panes with remain-on-exit) and the servers are counted again
with the sessions exited.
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


def end_cats(server_pid):
    """Ends the server's children that run cat, by process id."""
    cat = os.path.realpath(shutil.which("cat"))
    children = set()
    for task in os.listdir(f"/proc/{server_pid}/task"):
        with open(f"/proc/{server_pid}/task/{task}/children") as f:
            children.update(int(c) for c in f.read().split())
    for c in children:
        try:
            if os.path.realpath(f"/proc/{c}/exe") == cat:
                os.kill(c, 15)
        except OSError:
            pass


def settled(pid, limit=30):
    """The usage once threads and descriptors stop changing."""
    last, end = usage(pid), time.monotonic() + limit
    while time.monotonic() < end:
        time.sleep(0.5)
        now = usage(pid)
        if now["threads"] == last["threads"] and now["fds"] == last["fds"]:
            return now
        last = now
    return last


def low_nofile():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))


def run_ferrowlight(build, n, tmp, exited):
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
        dead = None
        if exited:
            end_cats(daemon.pid)

            def all_exited():
                out = subprocess.run([fl, "--home", home, "ls"], capture_output=True, text=True).stdout
                return sum(1 for line in out.splitlines()[1:] if line.split()[1].startswith("exit:")) == n
            wait_until("the sessions to exit", all_exited, 60)
            dead = settled(daemon.pid)
        t0 = time.monotonic()
        for i in ids:
            subprocess.run([fl, "--home", home, "kill", i], check=True)
        # kill answers before the session is gone: wait for the empty list.
        wait_until("the sessions to go", lambda: len(subprocess.run(
            [fl, "--home", home, "ls"], capture_output=True, text=True).stdout.splitlines()) <= 1, 120)
        killed = time.monotonic() - t0
        return base, held, created, killed, dead
    finally:
        daemon.terminate()
        daemon.wait()


def run_tmux(n, tmp, exited):
    sock = f"bench{os.getpid()}"
    tm = ["tmux", "-L", sock, "-f", "/dev/null"]
    env = dict(os.environ, TMUX_TMPDIR=tmp)
    env.pop("TMUX", None)
    subprocess.run(tm + ["new-session", "-d", "-x", "120", "-y", "36", "sleep 3600"], check=True, env=env,
                   preexec_fn=low_nofile)
    try:
        pid = int(subprocess.run(tm + ["display", "-p", "#{pid}"], check=True, capture_output=True, text=True,
                                 env=env).stdout.strip())
        if exited:
            subprocess.run(tm + ["set-option", "-g", "remain-on-exit", "on"], check=True, env=env)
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
        dead = None
        if exited:
            end_cats(pid)

            def all_dead():
                out = subprocess.run(tm + ["list-panes", "-a", "-F", "#{pane_dead}"], capture_output=True,
                                     text=True, env=env).stdout.split()
                return out.count("1") == n
            wait_until("the panes to die", all_dead, 60)
            dead = settled(pid)
        t0 = time.monotonic()
        for w in windows:
            subprocess.run(tm + ["kill-window", "-t", w], check=True, env=env)
        killed = time.monotonic() - t0
        return base, held, created, killed, dead
    finally:
        subprocess.run(tm + ["kill-server"], env=env)


def main():
    args = [a for a in sys.argv[1:] if a != "--exited"]
    exited = "--exited" in sys.argv[1:]
    build = args[0]
    n = int(args[1]) if len(args) > 1 else 500
    tmp = tempfile.mkdtemp()
    try:
        fl = run_ferrowlight(build, n, tmp, exited)
        tm = run_tmux(n, tmp, exited)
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
    if exited:
        for key, label in (("rss_mb", "exited: RSS added (MB)"), ("threads", "exited: threads added"),
                           ("fds", "exited: fds added")):
            row(label, fl[4][key] - fl[0][key], tm[4][key] - tm[0][key])
    row("create all (s)", fl[2], tm[2], "{:.2f}")
    row("kill all (s)", fl[3], tm[3], "{:.2f}")


if __name__ == "__main__":
    main()
