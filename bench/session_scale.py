#!/usr/bin/python3
"""What many idle sessions cost, ferrowlight beside tmux in one run.

  session_scale.py BUILD_DIR [sessions [pairs]] [--exited]

Starts `ferrowlight start` on a private home and a tmux server on a private
socket, both under the soft descriptor limit of 1024, makes N `cat`
sessions (windows) in each, one client command per session, in PAIRS
(default 5) rounds where the two take turns, and prints for each: the time
to create them (per round, with the ratio's median and minimum), the
server's RSS idle and with them, threads and descriptors (from /proc), and
the time to kill them one by one. Ratios are
ferrowlight / tmux. With --exited every `cat` is ended before the kill (tmux
keeps its dead panes with remain-on-exit) and the servers are counted again
with the sessions exited.
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import accepts, own_home, wait_until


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


class Ferrowlight:
    name = "ferrowlight"

    def __init__(self, build, tmp):
        self.fl = os.path.join(build, "ferrowlight")
        self.home = os.path.join(tmp, "home")
        log = open(os.path.join(tmp, "daemon.log"), "wb")
        self.daemon = subprocess.Popen([self.fl, "--home", self.home, "start"], stdout=subprocess.DEVNULL,
                                       stderr=log, preexec_fn=low_nofile, env=own_home(self.home))
        self.pid = self.daemon.pid
        wait_until("the daemon", lambda: accepts(os.path.join(self.home, "sock")))

    def cmd(self, *args, **kw):
        return subprocess.run([self.fl, "--home", self.home, *args], **kw)

    def create(self, k):
        for _ in range(k):
            self.cmd("new", "--", "cat", check=True, stdout=subprocess.DEVNULL)

    def ids(self):
        return [line.split()[0] for line in
                self.cmd("ls", check=True, capture_output=True, text=True).stdout.splitlines()[1:]]

    def exit_all(self, n):
        end_cats(self.pid)

        def all_exited():
            out = self.cmd("ls", capture_output=True, text=True).stdout
            return sum(1 for line in out.splitlines()[1:] if line.split()[1].startswith("exit:")) == n
        wait_until("the sessions to exit", all_exited, 60)

    def kill_all(self, ids):
        for i in ids:
            self.cmd("kill", i, check=True)
        # kill answers before the session is gone: wait for the empty list.
        wait_until("the sessions to go", lambda: len(self.cmd("ls", capture_output=True, text=True)
                                                     .stdout.splitlines()) <= 1, 120)

    def stop(self):
        self.daemon.terminate()
        self.daemon.wait()


class Tmux:
    name = "tmux"

    def __init__(self, tmp):
        self.tm = ["tmux", "-L", f"bench{os.getpid()}", "-f", "/dev/null"]
        self.env = dict(os.environ, TMUX_TMPDIR=tmp)
        self.env.pop("TMUX", None)
        subprocess.run(self.tm + ["new-session", "-d", "-x", "120", "-y", "36", "sleep 3600"], check=True,
                       env=self.env, preexec_fn=low_nofile)
        self.pid = int(self.cmd("display", "-p", "#{pid}", check=True, capture_output=True, text=True)
                       .stdout.strip())

    def cmd(self, *args, **kw):
        return subprocess.run(self.tm + list(args), env=self.env, **kw)

    def create(self, k):
        for _ in range(k):
            self.cmd("new-window", "-d", "cat", check=True)

    def ids(self):
        return self.cmd("list-windows", "-F", "#{window_id}", check=True, capture_output=True,
                        text=True).stdout.split()[1:]

    def exit_all(self, n):
        end_cats(self.pid)

        def all_dead():
            out = self.cmd("list-panes", "-a", "-F", "#{pane_dead}", capture_output=True, text=True).stdout.split()
            return out.count("1") == n
        wait_until("the panes to die", all_dead, 60)

    def kill_all(self, ids):
        for w in ids:
            self.cmd("kill-window", "-t", w, check=True)

    def stop(self):
        self.cmd("kill-server")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    exited = "--exited" in sys.argv[1:]
    build = args[0]
    n = int(args[1]) if len(args) > 1 else 500
    pairs = int(args[2]) if len(args) > 2 else 5
    tmp = tempfile.mkdtemp()
    servers = []
    try:
        servers = [Ferrowlight(build, tmp), Tmux(tmp)]
        fl, tm = servers
        if exited:
            tm.cmd("set-option", "-g", "remain-on-exit", "on", check=True)
        base = {s.name: usage(s.pid) for s in servers}
        # Created in interleaved rounds, the two taking turns (and turns at
        # going first), so that the load of the machine falls on both alike.
        per = [n // pairs + (1 if r < n % pairs else 0) for r in range(pairs)]
        created = {s.name: [] for s in servers}
        for r, k in enumerate(per):
            for s in (servers if r % 2 == 0 else servers[::-1]):
                t0 = time.monotonic()
                s.create(k)
                created[s.name].append(time.monotonic() - t0)
        held = {s.name: usage(s.pid) for s in servers}
        ids = {s.name: s.ids() for s in servers}
        for s in servers:
            if len(ids[s.name]) != n:
                sys.exit(f"{s.name} lists {len(ids[s.name])} sessions, not {n}")
        dead = {}
        if exited:
            for s in servers:
                s.exit_all(n)
            dead = {s.name: settled(s.pid) for s in servers}
        killed = {}
        for s in servers:
            t0 = time.monotonic()
            s.kill_all(ids[s.name])
            killed[s.name] = time.monotonic() - t0
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{n} cat sessions, soft descriptor limit 1024, load average {os.getloadavg()[0]:.1f}")
    print(f"{'':24}{'ferrowlight':>14}{'tmux':>14}{'ratio':>10}")

    def row(name, a, b, fmt="{:.1f}"):
        ratio = a / b if b else float("inf")
        print(f"{name:24}{fmt.format(a):>14}{fmt.format(b):>14}{ratio:>10.2f}")

    for key, label in (("rss_mb", "RSS added (MB)"), ("threads", "threads added"), ("fds", "descriptors added")):
        row(label, held["ferrowlight"][key] - base["ferrowlight"][key], held["tmux"][key] - base["tmux"][key])
    for key, label in (("rss_mb", "RSS total (MB)"), ("threads", "threads total"), ("fds", "descriptors total")):
        row(label, held["ferrowlight"][key], held["tmux"][key])
    row("idle RSS (MB)", base["ferrowlight"]["rss_mb"], base["tmux"]["rss_mb"])
    if exited:
        for key, label in (("rss_mb", "exited: RSS added (MB)"), ("threads", "exited: threads added"),
                           ("fds", "exited: fds added")):
            row(label, dead["ferrowlight"][key] - base["ferrowlight"][key], dead["tmux"][key] - base["tmux"][key])
    for r, k in enumerate(per):
        row(f"create {k}, round {r + 1} (s)", created["ferrowlight"][r], created["tmux"][r], "{:.2f}")
    ratios = sorted(a / b for a, b in zip(created["ferrowlight"], created["tmux"]))
    print(f"create: ratio median {statistics.median(ratios):.2f}, min {ratios[0]:.2f} over {pairs} pairs")
    row("create all (s)", sum(created["ferrowlight"]), sum(created["tmux"]), "{:.2f}")
    row("kill all (s)", killed["ferrowlight"], killed["tmux"], "{:.2f}")


if __name__ == "__main__":
    main()
