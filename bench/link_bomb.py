#!/usr/bin/python3
"""What a program that prints thousands of distinct hyperlinks costs the
server, ferrowlight beside tmux in one run, in interleaved pairs.

  link_bomb.py BUILD_DIR [pairs] [long_links]

Each server runs one session printing `long_links` (default 200) distinct
OSC 8 links of 1 MB and 4,096 of 4,000 bytes, each on a line of its own,
then `bomb-done`. Printed: the server's RSS added once the session is done,
median and min over the pairs, and the ratio ferrowlight / tmux.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import own_home  # noqa: E402
from session_scale import accepts, usage, wait_until  # noqa: E402

BOMB = r'''
import os
out = os.fdopen(1, "wb", buffering=0)
for size, count in ((1000000, LONG), (4000, 4096)):
    for i in range(count):
        uri = ("https://h/%d/%d/" % (size, i)).encode()
        uri += b"a" * (size - len(uri))
        out.write(b"\x1b]8;;" + uri + b"\x1b\\x\x1b]8;;\x1b\\\r\n")
open(DONE, "w").close()
os.execvp("cat", ["cat"])
'''


def bomb_script(tmp, name, long_links):
    done = os.path.join(tmp, name + ".done")
    path = os.path.join(tmp, name + ".py")
    with open(path, "w") as f:
        f.write(BOMB.replace("LONG", str(long_links)).replace("DONE", repr(done)))
    return path, done


def rss_after(pid, done):
    wait_until("the bomb", lambda: os.path.exists(done), 600)
    # The PTY holds little once the writer is done; let the server take it.
    time.sleep(1)
    return usage(pid)["rss_mb"]


def run_ferrowlight(build, tmp, long_links):
    fl = os.path.join(build, "ferrowlight")
    home = os.path.join(tmp, "home")
    shutil.rmtree(home, ignore_errors=True)
    with open(os.path.join(tmp, "daemon.log"), "wb") as log:
        daemon = subprocess.Popen([fl, "--home", home, "start"], stdout=subprocess.DEVNULL, stderr=log,
                                  env=own_home(home))
    try:
        wait_until("the daemon", lambda: accepts(os.path.join(home, "sock")))
        subprocess.run([fl, "--home", home, "ls"], check=True, stdout=subprocess.DEVNULL)
        base = usage(daemon.pid)["rss_mb"]
        script, done = bomb_script(tmp, "fl", long_links)
        subprocess.run([fl, "--home", home, "new", "--", "/usr/bin/python3", script], check=True,
                       stdout=subprocess.DEVNULL)
        return rss_after(daemon.pid, done) - base
    finally:
        daemon.terminate()
        daemon.wait()


def run_tmux(tmp, long_links):
    tm = ["tmux", "-L", f"bomb{os.getpid()}", "-f", "/dev/null"]
    env = dict(os.environ, TMUX_TMPDIR=tmp)
    env.pop("TMUX", None)
    subprocess.run(tm + ["new-session", "-d", "-x", "80", "-y", "24", "sleep 3600"], check=True, env=env)
    try:
        pid = int(subprocess.run(tm + ["display", "-p", "#{pid}"], check=True, capture_output=True, text=True,
                                 env=env).stdout.strip())
        base = usage(pid)["rss_mb"]
        script, done = bomb_script(tmp, "tmux", long_links)
        subprocess.run(tm + ["new-window", "-d", f"/usr/bin/python3 {script}"], check=True, env=env)
        return rss_after(pid, done) - base
    finally:
        subprocess.run(tm + ["kill-server"], env=env)


def main():
    build = sys.argv[1]
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    long_links = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    fl, tm = [], []
    tmp = tempfile.mkdtemp()
    try:
        for _ in range(pairs):
            fl.append(run_ferrowlight(build, tmp, long_links))
            tm.append(run_tmux(tmp, long_links))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{long_links} links of 1 MB and 4096 of 4000 B, {pairs} interleaved pairs")
    print(f"{'RSS added (MB)':24}{'ferrowlight':>14}{'tmux':>14}{'ratio':>10}")
    for name, f in (("median", statistics.median), ("min", min)):
        a, b = f(fl), f(tm)
        print(f"{name:24}{a:>14.1f}{b:>14.1f}{(a / b if b else float('inf')):>10.2f}")


if __name__ == "__main__":
    main()
