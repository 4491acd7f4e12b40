#!/usr/bin/python3
"""What an idle daemon and a session with scrollback cost, ferrowlight beside
tmux 3.3a in one run.

  daemon_memory.py BUILD_DIR [--pairs N] [--sessions N] [--lines N]

Each pair (default 3, the two taking turns at going first) starts a fresh
ferrowlight daemon on a private home and a fresh tmux server on a private
socket (history-limit as high as the lines), reads each server's
/proc/PID/smaps_rollup with no session (tmux kept up by exit-empty off),
then makes SESSIONS (default 10) sessions of 120x40 whose `sh` prints LINES
(default 20,000) different lines of 100 columns and keeps running, waits
until every shell has written its lines and the server's figures stop
changing, and reads them again. Prints Rss and Pss idle,
memory added per session, with medians, minima and the ratios.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import accepts, own_home, wait_until


def wait_all(tmp, n):
    wait_until("every session's lines", lambda: all(os.path.exists(f"{tmp}/done{k}") for k in range(n)), 300)


def rollup(pid):
    """Rss and Pss of the process in MB."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("Rss", "Pss"):
                out[k] = int(v.split()[0]) / 1024
    return out


def settled(pid):
    """The figures once they stop changing between two looks 0.3 s apart."""
    last = rollup(pid)
    end = time.monotonic() + 20
    while time.monotonic() < end:
        time.sleep(0.3)
        now = rollup(pid)
        if abs(now["Rss"] - last["Rss"]) < 0.05:
            return now
        last = now
    return last


def writer(lines, done):
    # Lines that differ from each other, 100 columns, then a file that says
    # they are all written; then a read that never comes.
    return (f"i=0; while [ $i -lt {lines} ]; do printf 'L%08d %s\\n' $i "
            "'abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-abcdefghijklmnopqrstuvwxyz'; "
            f"i=$((i+1)); done; : > {done}; exec cat")


class Ferrowlight:
    name = "ferrowlight"

    def __init__(self, build, tmp):
        self.fl = os.path.join(build, "ferrowlight")
        self.tmp = tmp
        self.home = os.path.join(tmp, "home")
        log = open(os.path.join(tmp, "daemon.log"), "wb")
        self.daemon = subprocess.Popen([self.fl, "--home", self.home, "start"], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=log, start_new_session=True,
                                       env=own_home(self.home))
        self.pid = self.daemon.pid
        wait_until("the daemon", lambda: accepts(os.path.join(self.home, "sock")), 60)

    def cmd(self, *args):
        return subprocess.run([self.fl, "--home", self.home, *args], check=True, capture_output=True,
                              text=True).stdout

    def make(self, n, lines):
        for k in range(n):
            self.cmd("new", "--cols", "120", "--rows", "40", "--", "sh", "-c", writer(lines, f"{self.tmp}/done{k}"))
        wait_all(self.tmp, n)

    def stop(self):
        self.daemon.terminate()
        self.daemon.wait()


class Tmux:
    name = "tmux"

    def __init__(self, tmp, lines):
        self.tmp = tmp
        self.tm = ["tmux", "-L", f"mem{os.getpid()}", "-f", "/dev/null"]
        self.env = dict(os.environ, TMUX_TMPDIR=tmp)
        self.env.pop("TMUX", None)
        subprocess.run(self.tm + ["start-server", ";", "set", "-s", "exit-empty", "off", ";", "set", "-g",
                                  "history-limit", str(lines)], check=True, env=self.env)
        self.pid = int(subprocess.run(["pgrep", "-n", "-f", f"^tmux -L {self.tm[2]} "], check=True,
                                      capture_output=True, text=True).stdout.split()[0])

    def cmd(self, *args):
        return subprocess.run(self.tm + list(args), check=True, capture_output=True, text=True,
                              env=self.env).stdout

    def make(self, n, lines):
        for k in range(n):
            self.cmd("new-session", "-d", "-s", f"s{k}", "-x", "120", "-y", "40", writer(lines, f"{self.tmp}/done{k}"))
        wait_all(self.tmp, n)

    def stop(self):
        subprocess.run(self.tm + ["kill-server"], capture_output=True, env=self.env)


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("--"):
        sys.exit(__doc__)
    build, pairs, n, lines = os.path.abspath(args[0]), 3, 10, 20000
    i = 1
    while i < len(args):
        if args[i] == "--pairs":
            pairs = int(args[i + 1])
        elif args[i] == "--sessions":
            n = int(args[i + 1])
        elif args[i] == "--lines":
            lines = int(args[i + 1])
        else:
            sys.exit(__doc__)
        i += 2
    # A stop by signal goes through each pair's clean-up too.
    signal.signal(signal.SIGTERM, lambda sig, frame: sys.exit(f"stopped by signal {sig}"))
    idle = {"ferrowlight": [], "tmux": []}
    per = {"ferrowlight": [], "tmux": []}
    for r in range(pairs):
        for name in (("ferrowlight", "tmux") if r % 2 == 0 else ("tmux", "ferrowlight")):
            tmp = tempfile.mkdtemp(prefix="daemon-memory-")
            s = None
            try:
                s = Ferrowlight(build, tmp) if name == "ferrowlight" else Tmux(tmp, lines)
                before = settled(s.pid)
                s.make(n, lines)
                after = settled(s.pid)
            finally:
                if s:
                    s.stop()
                subprocess.run(["rm", "-rf", tmp])
            idle[name].append(before)
            per[name].append({k: (after[k] - before[k]) / n for k in before})
            print(f"pair {r + 1}: {name:12} idle Rss {before['Rss']:6.1f} MB Pss {before['Pss']:6.1f} MB, "
                  f"per session Rss {per[name][-1]['Rss']:6.2f} MB Pss {per[name][-1]['Pss']:6.2f} MB", flush=True)
    print(f"\n{pairs} pairs, {n} sessions of {lines} lines each, load average {os.getloadavg()[0]:.1f}")
    print(f"{'':28}{'ferrowlight':>14}{'tmux':>10}{'ratio med':>11}{'ratio min':>11}")
    for label, table in (("idle", idle), ("per session", per)):
        for k in ("Rss", "Pss"):
            a = [x[k] for x in table["ferrowlight"]]
            b = [x[k] for x in table["tmux"]]
            ratios = sorted(x / y for x, y in zip(a, b))
            print(f"{label + ' ' + k + ' (MB), median':28}{statistics.median(a):14.2f}{statistics.median(b):10.2f}"
                  f"{statistics.median(ratios):11.2f}{ratios[0]:11.2f}")
            print(f"{label + ' ' + k + ' (MB), min':28}{min(a):14.2f}{min(b):10.2f}")


if __name__ == "__main__":
    main()
