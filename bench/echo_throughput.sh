#!/bin/sh
# Keystroke echo and output throughput through an attached client, ours
# against tmux 3.3a in the same run, in interleaved rounds (medians, p99):
# - echo: 300 keys, one at a time, into `cat` on a session's PTY through an
#   attached client on a PTY of this bench; the clock stops when the key
#   comes back as text on the client's side;
# - output: 30 MB of text lines cat'ed in a session with an attached client,
#   from the key that starts it to the end marker on the client's side;
# - per key and per MB: context switches (every thread of server/daemon and
#   client, from /proc) and CPU; with --strace a last round also counts
#   system calls with `strace -c -f` (which slows that round down, so its
#   times are not used);
# - one untimed echo round for each side goes first.
#
#   bench/echo_throughput.sh [BUILD_DIR] [--rounds N] [--keys N] [--mb N] [--strace]
set -eu
build=build
case "${1:-}" in --*|'') ;; *) build=$1; shift ;; esac
bin="$build/ferrowlight"
[ -x "$bin" ] || { echo "no $bin: build the ferrowlight target first" >&2; exit 1; }
exec /usr/bin/python3 - "$bin" "$@" <<'PY'
import fcntl, os, pty, re, select, signal, struct, subprocess, sys, tempfile, termios, time

bin_path = os.path.abspath(sys.argv[1])
args = sys.argv[2:]
rounds, keys, mb, use_strace = 5, 300, 30, False
i = 0
while i < len(args):
    a = args[i]
    if a == "--rounds": rounds = int(args[i + 1]); i += 2
    elif a == "--keys": keys = int(args[i + 1]); i += 2
    elif a == "--mb": mb = int(args[i + 1]); i += 2
    elif a == "--strace": use_strace = True; i += 1
    else: sys.exit("usage: echo_throughput.sh [BUILD_DIR] [--rounds N] [--keys N] [--mb N] [--strace]")

COLS, ROWS = 80, 24
work = tempfile.mkdtemp(prefix="echo-bench-")
home = os.path.join(work, "home")
os.mkdir(home)
sock = "echo-bench-%d" % os.getpid()
TMUX = ["tmux", "-L", sock, "-f", "/dev/null"]
started = []  # processes this bench started, stopped by PID at the end
HZ = os.sysconf("SC_CLK_TCK")

def run(argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout.strip()

# 30 MB of 79-column lines that differ from each other.
data = os.path.join(work, "data.txt")
with open(data, "w") as f:
    line = 0
    size = 0
    while size < mb * 1000000:
        s = ("%08d " % line) + "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-+=_!@#$%^&*"[: 70] + "\n"
        f.write(s)
        size += len(s)
        line += 1
data_bytes = os.path.getsize(data)

def text_of(buf, state):
    # Printable text of a terminal stream; escape sequences skipped.
    out = []
    st = state[0]
    for c in buf:
        if st == 0:
            if c == 0x1b: st = 1
            elif c >= 0x20 and c != 0x7f: out.append(c)
        elif st == 1:
            st = 2 if c == 0x5b else (3 if c in (0x5d, 0x50, 0x5f, 0x5e) else (5 if 0x20 <= c <= 0x2f else 0))
        elif st == 2:
            if 0x40 <= c <= 0x7e: st = 0
        elif st == 3:
            if c == 7: st = 0
            elif c == 0x1b: st = 4
        elif st == 4:
            st = 0 if c == 0x5c else 3
        elif st == 5:
            if c >= 0x30: st = 0
    state[0] = st
    return bytes(out)

class Client:
    def __init__(self, argv):
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["TERM"] = "xterm-256color"
            os.execvp(argv[0], argv)
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
        self.pid, self.fd = pid, fd
        started.append(pid)
        self.state = [0]
        self.text = b""
        self.raw_bytes = 0
        self.raw_only = False

    def read_some(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r: return False
        try:
            b = os.read(self.fd, 262144)
        except OSError:
            return False
        self.raw_bytes += len(b)
        if self.raw_only:
            # Bulk output: only the end marker is looked for, in the raw
            # bytes, so this reader never becomes the bottleneck.
            self.text = self.text[-64:] + b
        else:
            self.text += text_of(b, self.state)
        return True

    def until(self, pred, timeout):
        end = time.monotonic() + timeout
        while not pred(self.text):
            left = end - time.monotonic()
            if left <= 0: return False
            self.read_some(left)
        return True

    def drain(self, secs):
        end = time.monotonic() + secs
        while time.monotonic() < end:
            self.read_some(end - time.monotonic())

    def send(self, b):
        os.write(self.fd, b)

    def leave(self, detach):
        self.send(detach)
        end = time.monotonic() + 5
        while time.monotonic() < end:
            p, _ = os.waitpid(self.pid, os.WNOHANG)
            if p == self.pid: break
            self.read_some(0.02)
        else:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        started.remove(self.pid)
        os.close(self.fd)

def tasks_of(pids):
    out = []
    for p in pids:
        try:
            out += ["/proc/%d/task/%s" % (p, t) for t in os.listdir("/proc/%d/task" % p)]
        except OSError:
            pass
    return out

def usage(pids):
    # (context switches, CPU seconds) of every thread of `pids`.
    cs = 0
    for t in tasks_of(pids):
        try:
            with open(t + "/status") as f:
                for l in f:
                    if "ctxt_switches" in l:
                        cs += int(l.split()[-1])
        except OSError:
            pass
    cpu = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return cs, cpu / HZ

def threads_rss(pid):
    th = rss = 0
    with open("/proc/%d/status" % pid) as f:
        for l in f:
            if l.startswith("Threads:"): th = int(l.split()[1])
            if l.startswith("VmRSS:"): rss = int(l.split()[1])
    return th, rss

def pct(v, p):
    if not v: return 0.0
    v = sorted(v)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]

class Strace:
    def __init__(self, pids):
        self.out = os.path.join(work, "strace-%d" % len(started))
        argv = ["strace", "-c", "-f", "-o", self.out]
        for p in pids: argv += ["-p", str(p)]
        self.p = subprocess.Popen(argv, stderr=subprocess.PIPE)
        started.append(self.p.pid)
        # strace reports each attach on stderr; wait for all of them.
        n = 0
        want = len(pids)  # one line per process, its threads included
        end = time.monotonic() + 10
        while n < want and time.monotonic() < end:
            l = self.p.stderr.readline()
            if not l: break
            if b"attached" in l: n += 1
    def calls(self):
        self.p.send_signal(signal.SIGINT)
        self.p.wait()
        started.remove(self.p.pid)
        with open(self.out) as f:
            for l in f:
                if l.strip().endswith("total"):
                    return int(l.split()[3])
        return 0

class Side:
    def __init__(self, name, attach_keys, attach_flood, detach, server_pid):
        self.name = name
        self.attach_keys, self.attach_flood, self.detach = attach_keys, attach_flood, detach
        self.server = server_pid
        self.lat = []
        self.rates = []
        self.key_cs = []; self.key_cpu = []
        self.mb_cs = []; self.mb_cpu = []
        self.key_calls = None; self.mb_calls = None

    def echo(self, strace=False):
        c = Client(self.attach_keys)
        # The marker scrolls away after some rounds: any painted screen will do.
        if not c.until(lambda t: b"KEYS-READY" in t or len(t) > 0, 20):
            sys.exit(self.name + ": the keys session never showed up")
        c.drain(0.3)
        pids = [self.server, c.pid]
        tr = Strace(pids) if strace else None
        cs0, cpu0 = usage(pids)
        lat = []
        for i in range(keys):
            if i and i % 40 == 0:
                c.send(b"\r")  # a fresh line every 40 keys, untimed
                c.drain(0.05)
            k = bytes([ord("a") + i % 26])
            start = len(c.text)
            t0 = time.perf_counter()
            c.send(k)
            if c.until(lambda t: k in t[start:], 5):
                lat.append((time.perf_counter() - t0) * 1000)
            c.drain(0.002)
        cs1, cpu1 = usage(pids)
        if tr:
            self.key_calls = tr.calls() / keys
        else:
            self.lat += lat
            self.key_cs.append((cs1 - cs0) / keys)
            self.key_cpu.append((cpu1 - cpu0) * 1000 / keys)
        c.send(b"\r")
        c.drain(0.05)
        c.leave(self.detach)

    def flood(self, strace=False):
        c = Client(self.attach_flood)
        if not c.until(lambda t: b"ready$ " in t, 20): sys.exit(self.name + ": the flood session never showed up")
        c.drain(0.3)
        pids = [self.server, c.pid]
        tr = Strace(pids) if strace else None
        c.text = b""
        c.raw_only = True
        cs0, cpu0 = usage(pids)
        t0 = time.perf_counter()
        # strace slows every call down: its round sends a tenth of the data.
        n = data_bytes // 10 if strace else data_bytes
        c.send(("head -c %d %s; echo DONE''MARK\r" % (n, data)).encode())
        if not c.until(lambda t: b"DONEMARK" in t, 600): sys.exit(self.name + ": the flood never ended")
        secs = time.perf_counter() - t0
        cs1, cpu1 = usage(pids)
        m = n / 1e6
        if tr:
            self.mb_calls = tr.calls() / m
        else:
            self.rates.append(m / secs)
            self.mb_cs.append((cs1 - cs0) / m)
            self.mb_cpu.append((cpu1 - cpu0) * 1000 / m)
        c.raw_only = False
        c.send(b"clear\r")
        c.drain(0.2)
        c.leave(self.detach)

def on_term(sig, frame):
    sys.exit("stopped by signal %d" % sig)  # through the clean-up below
signal.signal(signal.SIGTERM, on_term)
daemon = None
try:
    log = open(os.path.join(home, "daemon.log"), "ab")
    daemon = subprocess.Popen([bin_path, "--home", home, "start"], stdin=subprocess.DEVNULL, stdout=log,
                              stderr=log, start_new_session=True)
    started.append(daemon.pid)
    end = time.monotonic() + 30
    while not os.path.exists(os.path.join(home, "sock")):
        if time.monotonic() > end: sys.exit("the daemon did not come up")
        time.sleep(0.02)
    shell = "PS1='ready$ ' exec bash --norc --noprofile"
    keys_cmd = "printf 'KEYS-%s\\n' READY; exec cat"
    def new(cmd):
        return run([bin_path, "--home", home, "new", "--cols", str(COLS), "--rows", str(ROWS), "--", "sh", "-c", cmd])
    our_keys, our_flood = new(keys_cmd), new(shell)
    run(TMUX + ["start-server", ";", "set", "-g", "history-limit", "10000", ";", "set", "-g", "status", "off", ";",
                "new-session", "-d", "-s", "keys", "-x", str(COLS), "-y", str(ROWS), keys_cmd, ";",
                "new-session", "-d", "-s", "flood", "-x", str(COLS), "-y", str(ROWS), shell])
    tmux_pid = int(run(TMUX + ["display", "-p", "#{pid}"]))
    time.sleep(0.5)
    ours = Side("ferrowlight", [bin_path, "--home", home, "attach", our_keys],
                [bin_path, "--home", home, "attach", our_flood], b"\x1d", daemon.pid)
    theirs = Side("tmux", TMUX + ["attach", "-t", "keys"], TMUX + ["attach", "-t", "flood"], b"\x02d", tmux_pid)
    idle = {s.name: threads_rss(s.server) for s in (ours, theirs)}
    # The first echo round of either server is slower than the rest, whichever
    # goes first (one-time costs of a fresh server and session): one untimed
    # round for each side goes before the timed ones.
    for s in (ours, theirs):
        s.echo()
        s.lat, s.key_cs, s.key_cpu = [], [], []
    for r in range(rounds):
        order = (ours, theirs) if r % 2 == 0 else (theirs, ours)
        for s in order: s.echo()
        for s in order: s.flood()
        print("round %d: echo median %.3f / %.3f ms, output %.1f / %.1f MB/s (ours / tmux)" % (
            r + 1, pct(ours.lat[-keys:], 0.5), pct(theirs.lat[-keys:], 0.5), ours.rates[-1], theirs.rates[-1]),
            flush=True)
    if use_strace:
        for s in (ours, theirs):
            s.echo(strace=True)
            s.flood(strace=True)

    def row(label, a, b, fmt):
        ratio = (a / b) if b else float("nan")
        print(("%-42s " + fmt + " " + fmt + "   %6.2fx") % (label, a, b, ratio))
    print()
    print("%d rounds; %d keys into cat, %.1f MB of output, 80x24, one attached client" % (rounds, keys, data_bytes / 1e6))
    print("%-42s %10s %10s   %7s" % ("", "ferrowlight", "tmux", "ours/tmux"))
    row("keystroke echo, median (ms)", pct(ours.lat, 0.5), pct(theirs.lat, 0.5), "%10.3f")
    row("keystroke echo, p99 (ms)", pct(ours.lat, 0.99), pct(theirs.lat, 0.99), "%10.3f")
    row("context switches per key", pct(ours.key_cs, 0.5), pct(theirs.key_cs, 0.5), "%10.1f")
    row("CPU per key (ms)", pct(ours.key_cpu, 0.5), pct(theirs.key_cpu, 0.5), "%10.3f")
    if use_strace: row("system calls per key", ours.key_calls, theirs.key_calls, "%10.1f")
    row("output, median (MB/s)", pct(ours.rates, 0.5), pct(theirs.rates, 0.5), "%10.1f")
    row("context switches per MB", pct(ours.mb_cs, 0.5), pct(theirs.mb_cs, 0.5), "%10.0f")
    row("CPU per MB (ms)", pct(ours.mb_cpu, 0.5), pct(theirs.mb_cpu, 0.5), "%10.1f")
    if use_strace: row("system calls per MB", ours.mb_calls, theirs.mb_calls, "%10.0f")
    row("idle server threads", idle["ferrowlight"][0], idle["tmux"][0], "%10d")
    row("idle server RSS (MB, two sessions)", idle["ferrowlight"][1] / 1024, idle["tmux"][1] / 1024, "%10.1f")
finally:
    for p in list(started):
        try: os.kill(p, signal.SIGTERM)
        except OSError: pass
    for p in list(started):
        try: os.waitpid(p, 0)
        except OSError: pass
    subprocess.run(TMUX + ["kill-server"], capture_output=True)
    subprocess.run(["rm", "-rf", work])
PY
