#!/usr/bin/python3
"""Output through an attached client into a PTY sink: a bare PTY, ferrowlight
and tmux 3.3a in one run.

  attached_output.py BUILD_DIR [--mb N] [--pairs N]

A file of N MB (default 50) of base64 of random data, 76 columns a line, is
cat'ed by a shell at an 80x24 terminal, timed from the key that starts the
cat to the end marker read on the sink's side. The sink is a PTY of this
bench: the shell's own for the bare PTY, the attached client's for the other
two; while the output is timed it is read by bench/pty_sink, a reader that
keeps up with any of them. Rounds go bare, ours, tmux, the order turning each round. What arrived
is checked afterwards, escape sequences taken out: every line of data that
arrived was sent, in order, up to the last. The bare PTY must show every
line; tmux may skip drawing what its client cannot keep up with, and so may
ours after a resync (a viewer that falls too far behind is dropped and its
terminal repainted): the lines not drawn and the resyncs are counted. A side
that skipped nothing must have passed the data byte for byte. Prints
each round, the median and minimum of each, and the ratios.
"""
import base64
import fcntl
import os
import pty
import re
import select
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

from benchlib import own_home, wait_until

COLS, ROWS = 80, 24
MARK = b"DONEMARK"
# Moves of the cursor to a row start a line; every other sequence goes.
MOVES = re.compile(rb"\x1b\[[0-9;]*[HdEF]")
ESCAPES = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[^\[\]]")


class Sink:
    """A program on a PTY of ours, whose output is read as fast as it comes."""

    def __init__(self, argv, env):
        pid, fd = pty.fork()
        if pid == 0:
            os.environ.update(env)
            os.execvp(argv[0], argv)
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
        self.pid, self.fd = pid, fd
        self.chunks = []

    def read_until(self, needle, limit):
        end = time.monotonic() + limit
        tail = b""
        while needle not in tail:
            left = end - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([self.fd], [], [], left)
            if not r:
                continue
            try:
                b = os.read(self.fd, 1 << 20)
            except OSError:
                return False
            self.chunks.append(b)
            tail = tail[-len(needle):] + b
        return True

    def send(self, b):
        os.write(self.fd, b)

    def quiet(self, secs, limit):
        """Reads until nothing has come for `secs` (at most `limit`): a
        client that has just attached is done drawing and asking its
        terminal questions before the timed key goes in."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            r, _, _ = select.select([self.fd], [], [], secs)
            if not r:
                return
            try:
                os.read(self.fd, 1 << 20)
            except OSError:
                return

    def stop(self, keys):
        if keys:
            self.send(keys)
        end = time.monotonic() + 5
        while time.monotonic() < end:
            p, _ = os.waitpid(self.pid, os.WNOHANG)
            if p == self.pid:
                break
            select.select([self.fd], [], [], 0.02)
            try:
                os.read(self.fd, 1 << 20)
            except OSError:
                pass
        else:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def lines_of(raw):
    text = ESCAPES.sub(b"", MOVES.sub(b"\n", raw)).replace(b"\r", b"")
    return [l for l in text.split(b"\n") if l]


def check(name, raw, index, sent, may_skip):
    """Every line of data that arrived is one that was sent, in the order
    sent (a repaint may draw the lines of the screen that was up again), and
    the last one arrived. Lines may be missing only where the
    side may skip drawing: tmux, and ours after a resync (a viewer that
    fell too far behind is dropped and repainted, a CAN first). Returns
    (lines missing, resyncs)."""
    resyncs = raw.count(b"\x18")
    last, drawn = -1, set()
    for line in lines_of(raw):
        k = index.get(line.rstrip(b" "))
        if k is None:
            if len(line.rstrip(b" ")) == 76 and re.fullmatch(rb"[A-Za-z0-9+/=]+", line.rstrip(b" ")):
                sys.exit(f"{name}: a line arrived that was never sent: {line[:100]!r}")
            continue  # the prompt, the command, the marker
        # A repaint draws the screen again: lines of the screen that was up
        # may come a second time, nothing older.
        if k <= last - ROWS:
            sys.exit(f"{name}: line {k} arrived after line {last}")
        drawn.add(k)
        last = max(last, k)
    if last != len(sent) - 1:
        sys.exit(f"{name}: the last line of the data never arrived")
    missing = len(sent) - len(drawn)
    if missing and not (may_skip or resyncs):
        sys.exit(f"{name}: {missing} lines never arrived")
    return missing, resyncs


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("--"):
        sys.exit(__doc__)
    build, mb, pairs = os.path.abspath(args[0]), 50, 3
    i = 1
    while i < len(args):
        if args[i] == "--mb":
            mb = int(args[i + 1])
        elif args[i] == "--pairs":
            pairs = int(args[i + 1])
        else:
            sys.exit(__doc__)
        i += 2
    fl = os.path.join(build, "ferrowlight")
    sink = os.path.join(build, "bench", "pty_sink")
    if not os.access(sink, os.X_OK):
        sys.exit(f"no {sink}: build the pty_sink target first")
    work = tempfile.mkdtemp(prefix="attached-output-")
    home = os.path.join(work, "home")
    os.mkdir(home)
    data = os.path.join(work, "data.b64")
    encoded = base64.encodebytes(os.urandom(mb * 1000000 * 3 // 4))  # 76 columns a line
    with open(data, "wb") as f:
        f.write(encoded)
    sent = encoded.split(b"\n")[:-1]
    exact = encoded.replace(b"\n", b"\r\n")  # cat's output through the terminal's line discipline
    del encoded
    index = {line: k for k, line in enumerate(sent)}
    env = {"TERM": "xterm-256color", "PS1": "ready$ "}
    shell = "exec bash --norc --noprofile"
    tmux = ["tmux", "-L", f"attached-output-{os.getpid()}", "-f", "/dev/null"]
    tenv = dict(os.environ, TMUX_TMPDIR=work)
    tenv.pop("TMUX", None)
    daemon = None
    # A stop by signal goes through the clean-up below too.
    signal.signal(signal.SIGTERM, lambda sig, frame: sys.exit(f"stopped by signal {sig}"))
    try:
        log = open(os.path.join(work, "daemon.log"), "wb")
        daemon = subprocess.Popen([fl, "--home", home, "start"], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                  start_new_session=True, env=own_home(home))
        wait_until("the daemon", lambda: os.path.exists(os.path.join(home, "sock")))
        ours = subprocess.run([fl, "--home", home, "new", "--cols", str(COLS), "--rows", str(ROWS), "--", "sh", "-c",
                               f"PS1='ready$ ' {shell}"], check=True, capture_output=True, text=True).stdout.strip()
        subprocess.run(tmux + ["start-server", ";", "set", "-g", "status", "off", ";", "new-session", "-d", "-s",
                               "flood", "-x", str(COLS), "-y", str(ROWS), f"PS1='ready$ ' {shell}"],
                       check=True, env=tenv)
        sides = {
            "bare PTY": (["sh", "-c", shell], None),
            "ferrowlight": ([fl, "--home", home, "attach", ours], b"\x1d"),
            "tmux": (tmux + ["attach", "-t", "flood"], b"\x02d"),
        }
        times = {n: [] for n in sides}
        skipped = {n: [0, 0] for n in sides}
        names = list(sides)
        for r in range(pairs + 1):
            order = names if r % 2 == 0 else names[::-1]
            for name in order:
                argv, detach = sides[name]
                s = Sink(argv, dict(env, TMUX_TMPDIR=work))
                if not s.read_until(b"ready$ ", 20):
                    sys.exit(f"{name}: no prompt")
                s.quiet(0.5, 5)
                s.send(b"\x15")  # an empty input line, whatever an earlier round left on it
                s.quiet(0.2, 2)
                s.chunks = []
                # The timed output is read by a program of its own, which
                # keeps up with any side; what it read is checked after.
                arrived = os.path.join(work, "arrived")
                reader = subprocess.Popen([sink, str(s.fd), arrived, MARK.decode(), "300"], pass_fds=[s.fd],
                                          stdout=subprocess.PIPE)
                t0 = time.monotonic()
                s.send(f"cat {data}; echo DONE''MARK\r".encode())
                out, _ = reader.communicate()
                if reader.returncode != 0:
                    sys.exit(f"{name}: the output never ended ({os.path.getsize(arrived)} bytes came)")
                secs = float(out) - t0
                with open(arrived, "rb") as f:
                    raw = f.read()
                os.unlink(arrived)
                missing, resyncs = check(name, raw, index, sent, name == "tmux")
                # A side that passes output on (not tmux, which draws its
                # own) and skipped nothing gave the data as cat wrote it
                # through the terminal, every byte in order.
                if name != "tmux" and not missing and not resyncs and exact not in raw:
                    sys.exit(f"{name}: the data did not arrive byte for byte")
                del raw
                s.send(b"clear\r")
                s.quiet(0.3, 5)
                s.stop(detach if detach else b"exit\r")
                if r == 0:
                    continue  # the first round of each warms caches up, untimed
                times[name].append(secs)
                skipped[name][0] += missing
                skipped[name][1] += resyncs
                print(f"round {r}: {name:12} {secs:6.3f} s  {mb / secs:7.1f} MB/s"
                      + (f"  ({missing} lines not drawn, {resyncs} resyncs)" if missing else ""), flush=True)
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait()
        subprocess.run(tmux + ["kill-server"], capture_output=True, env=tenv)
        subprocess.run(["rm", "-rf", work])
    print(f"\n{mb} MB of base64 into a PTY sink, {pairs} interleaved rounds, load average {os.getloadavg()[0]:.1f}")
    print(f"{'':14}{'median s':>10}{'min s':>10}{'median MB/s':>13}{'lines not drawn':>17}{'resyncs':>9}")
    for n in names:
        print(f"{n:14}{statistics.median(times[n]):10.3f}{min(times[n]):10.3f}{mb / statistics.median(times[n]):13.1f}"
              f"{skipped[n][0]:17}{skipped[n][1]:9}")
    for a, b in (("ferrowlight", "bare PTY"), ("ferrowlight", "tmux"), ("tmux", "bare PTY")):
        per = sorted(y / x for x, y in zip(times[a], times[b]))
        print(f"speed {a} / {b}: median {statistics.median(per):.2f}x, min {per[0]:.2f}x, "
              f"of medians {statistics.median(times[b]) / statistics.median(times[a]):.2f}x")


if __name__ == "__main__":
    main()
