"""A scripted tmux control-mode client, attaching to the daemon through
`ferrowlight cc` the way a terminal does, with a private tmux server as the
reference for layouts and output escaping.

Usage: cc_client.py FERROWLIGHT HOME DAEMON_PID TMUX_SOCKET_NAME
"""
import os
import queue
import shutil
import re
import subprocess
import sys
import threading
import time

FL, HOME, DAEMON_PID, TMUX_NAME = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
STALL_SECONDS = int(os.environ.get("CC_STALL_SECONDS", "30"))


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def fl(*args, **kw):
    return subprocess.run([FL, "--home", HOME, *args], check=True, capture_output=True, **kw)


def tmux(*args):
    return subprocess.run(["tmux", "-L", TMUX_NAME, "-f", "/dev/null", *args], check=True,
                          capture_output=True, text=True).stdout


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    fail("no VmRSS")


class Client:
    """One `ferrowlight cc` process; lines are read by a thread only while
    reading is on, so stopping it stalls the whole road back to the daemon."""

    def __init__(self):
        self.p = subprocess.Popen([FL, "--home", HOME, "cc", "--name", "script"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, bufsize=0)
        self.lines = queue.Queue()
        self.reading = threading.Event()
        self.reading.set()
        self.buf = b""
        threading.Thread(target=self._read, daemon=True).start()
        self.counter = 1

    def _read(self):
        while True:
            self.reading.wait()
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                self.lines.put(None)
                return
            self.buf += chunk
            *done, self.buf = self.buf.split(b"\n")
            for l in done:
                self.lines.put(l.decode("utf-8"))

    def line(self, timeout=15, waiting_for=None, seen=()):
        try:
            l = self.lines.get(timeout=timeout)
        except queue.Empty:
            what = f" waiting for {waiting_for!r}; last lines {list(seen)[-5:]!r}" if waiting_for else ""
            fail("no line from the daemon in time" + what)
        return l

    def until(self, pattern, timeout=15):
        deadline = time.time() + timeout
        seen = []
        while True:
            l = self.line(max(0.1, deadline - time.time()), pattern, seen)
            if l is None:
                fail(f"stream ended waiting for {pattern!r}; last lines {seen[-5:]!r}")
            seen.append(l)
            if re.search(pattern, l):
                return seen

    def send(self, text):
        self.p.stdin.write(text.encode() + b"\n")
        self.p.stdin.flush()

    def command(self, text, ok=True):
        """Sends one command and checks its block; returns the body."""
        self.send(text)
        self.counter += 1
        n = self.counter
        seen = self.until(rf"^%(end|error) \d+ {n} 1$")
        begins = [i for i, l in enumerate(seen) if re.fullmatch(rf"%begin (\d+) {n} 1", l)]
        if len(begins) != 1:
            fail(f"{text!r}: no single %begin {n}: {seen!r}")
        t = re.fullmatch(rf"%begin (\d+) {n} 1", seen[begins[0]]).group(1)
        end = seen[-1]
        if end.split()[1] != t:
            fail(f"{text!r}: %begin and {end!r} carry different times")
        if end.startswith("%error") == ok:
            fail(f"{text!r}: {'failed' if ok else 'succeeded'}: {seen[begins[0]:]!r}")
        return seen[begins[0] + 1:-1]

    def greeting(self):
        l = self.line()
        if not re.fullmatch(r"\x1bP1000p%begin \d+ 1 0", l):
            fail(f"greeting begin: {l!r}")
        if not re.fullmatch(r"%end \d+ 1 0", self.line()):
            fail("greeting end")
        l = self.line()
        if not l.startswith("%session-changed $0 "):
            fail(f"greeting: {l!r}")


REF_PANES = 8


def tmux_layouts(size, panes):
    """tmux's own layout strings for one-pane windows of `size` holding the
    pane ids in `panes`, from one reference server whose panes are
    numbered from 0."""
    if not tmux_layouts.started:
        tmux("new-session", "-d", "-x", "80", "-y", "24", "-s", "ref", "cat")
        for _ in range(REF_PANES):
            tmux("new-window", "-d", "-t", "ref", "cat")
        tmux_layouts.started = True
    w, h = size
    out = {}
    for p in panes:
        if p > REF_PANES:
            fail(f"pane {p} is beyond the reference server's panes")
        tmux("resize-window", "-t", f"%{p}", "-x", str(w), "-y", str(h))
        out[p] = tmux("display-message", "-p", "-t", f"%{p}", "#{window_layout}").strip()
    return out


tmux_layouts.started = False


def tmux_escaped(script):
    """What `tmux -C` prints as %output for a pane running `script`."""
    # A server of its own, which ends with its only pane.
    p = subprocess.Popen(["tmux", "-L", TMUX_NAME + "e", "-f", "/dev/null", "-C", "new-session", "-x", "80", "-y", "24",
                          "sh", "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out = b""
    deadline = time.time() + 10
    while b"%exit" not in out and time.time() < deadline:
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
    p.kill()
    p.wait()
    return [l for l in out.decode().split("\n") if l.startswith("%output")]


def upgrade():
    """An in-place upgrade of the daemon to a copy of its own executable."""
    candidate = os.path.join(os.path.dirname(HOME), "candidate")
    shutil.copy(FL, candidate)
    out = fl("upgrade", "--exe", candidate, timeout=60).stdout.decode()
    if not out.startswith("upgraded to "):
        fail(f"upgrade said {out!r}")


def working_session(c):
    """New windows, renames, every key form, captures with attributes,
    sizes, per-client options, and an upgrade in the middle that the client
    lives through with its counter, options and paused pane."""
    body = c.command("new-window -P -F '#{window_id} #{window_width}x#{window_height}' "
                     "\"sh -c 'read x; stty raw -echo; echo ready; exec od -An -tx1 -w64 -v'\"")
    m = re.fullmatch(r"@(\d+) 70x15", body[0]) if len(body) == 1 else None
    if not m:
        fail(f"new-window: {body!r}")
    w = int(m.group(1))
    c.command(f"send-keys -t %{w} Enter")
    c.until("ready")
    if c.command("display-message -p '#{window_id} #{pane_current_command}'") != [f"@{w} sh"]:
        fail("the new window is not current")
    c.command("new-window -c / true", ok=False)
    c.command(f"new-window -c {HOME}/x true", ok=False)

    c.command(f"rename-window -t @{w} 'keys and bytes'")
    c.until(rf"^%window-renamed @{w} keys and bytes$")
    if c.command(f"list-windows -t @{w} -F '#{{window_name}}'") != ["keys and bytes"]:
        fail("rename-window did not rename")

    # od prints each byte it got in hex; 64 bytes make one line.
    keys = [("-l 'ab c'", b"ab c"), ("Enter", b"\r"), ("C-c", b"\x03"), ("^?", b"\x7f"), ("M-x", b"\x1bx"),
            ("-H 1b 5b 41 zz", b"\x1b[A"), ("0x1b", b"\x1b"), ("0xe9", "\u00e9".encode()), ("-N 3 z", b"zzz"),
            ("-N 2 q", b"qq"), ("BTab", b"\x1b[Z"), ("F5", b"\x1b[15~"), ("C-1", b"C-1"), ("Space", b" "),
            ("Tab", b"\t"), ("Up", b"\x1b[A"), ("0xd800", b"0xd800")]
    want = b"".join(b for _, b in keys)
    for k, _ in keys:
        c.command(f"send-keys -t %{w} {k}")
    c.command(f"send-keys -t %{w} -N {64 - len(want)} .")
    want += b"." * (64 - len(want))
    hexes = []
    while len(hexes) < 64:
        l = c.until(r"^%output %" + str(w) + " ")[-1]
        hexes += re.findall(r"\b[0-9a-f]{2}\b", l.split(" ", 2)[2].replace("\\012", " "))
    if hexes != [f"{b:02x}" for b in want]:
        fail(f"typed bytes: {hexes!r}, want {want!r}")

    # Attributes survive in the capture with -e, not without.
    s4 = int(fl("new", "--cols", "70", "--rows", "15", "--", "/bin/sh", "-c",
                "printf '\\033[1;31mred\\033[0m plain\\n'; exec cat").stdout)
    c.until(rf"^%window-add @{s4}$")
    deadline = time.time() + 10
    while time.time() < deadline:
        plain = c.command(f"capture-pane -p -t %{s4}")
        if plain and plain[0].rstrip() == "red plain":
            break
        time.sleep(0.1)
    else:
        fail(f"capture without attributes: {plain!r}")
    attrs = c.command(f"capture-pane -p -e -t %{s4}")
    if not re.search(r"\x1b\[[0-9;]*31[0-9;]*mred", attrs[0]):
        fail(f"capture with attributes: {attrs[0]!r}")

    # Sizes: the client's size applies to every window it typed into.
    c.command(f"send-keys -t %{s4} -l x")
    c.command(f"refresh-client -C @{s4}:60x12")
    c.until(rf"^%layout-change @{s4} {re.escape(tmux_layouts((60, 12), [s4])[s4])} ")

    c.command("set-option @iterm-pref kept")
    c.command(f"set-option -p -t %{w} @pane-pref also")
    c.command("rename-session work")
    c.command(f"refresh-client -A %{s4}:pause")

    # The upgrade: no second greeting, the counter goes on, a line typed
    # half before it is finished after it.
    c.p.stdin.write(b"display-message -p '#{session_")
    c.p.stdin.flush()
    time.sleep(0.2)
    upgrade()
    c.send("name}'")
    c.counter += 1
    seen = c.until(rf"^%(end|error) \d+ {c.counter} 1$", timeout=30)
    if any("\x1bP1000p" in l for l in seen):
        fail("a second greeting after the upgrade")
    if f"%begin" not in " ".join(seen) or "work" not in seen:
        fail(f"the half-typed line after the upgrade: {seen[-4:]!r}")
    if c.command("show-options -v @iterm-pref") != ["kept"]:
        fail("session option lost in the upgrade")
    if c.command(f"show-options -p -t %{w} -v @pane-pref") != ["also"]:
        fail("pane option lost in the upgrade")
    if c.command(f"list-windows -F '#{{window_id}}#{{window_flags}}' -t @{w}") != [f"@{w}*"]:
        fail("the current window changed in the upgrade")
    # The paused pane stays silent until continue, then repaints. The
    # %continue line is queued by the command, so it comes before its block.
    c.send(f"refresh-client -A %{s4}:continue")
    c.counter += 1
    seen = c.until(rf"^%(end|error) \d+ {c.counter} 1$")
    if f"%continue %{s4}" not in seen or not seen[-1].startswith("%end"):
        fail(f"no %continue for the paused pane: {seen[-4:]!r}")
    c.command(f"send-keys -t %{s4} -l more")
    c.until(rf"^%output %{s4} .*more", timeout=15)
    # Sessions still flow: the first window after the upgrade.
    c.command(f"send-keys -t %{w} -N 64 +")
    c.until(r"^%output %" + str(w) + r" .*2b 2b", timeout=15)
    fl("kill", str(s4))
    c.until(rf"^%window-close @{s4}$", timeout=30)
    c.command(f"kill-window -t @{w}")
    c.until(rf"^%window-close @{w}$", timeout=30)


def main():
    s1 = int(fl("new", "--cols", "80", "--rows", "24", "--", "/bin/sh").stdout)
    s2 = int(fl("new", "--cols", "100", "--rows", "30", "--", "/bin/cat").stdout)

    # The one-shot form: greeting, one block, one line per session, %exit.
    out = subprocess.run([FL, "--home", HOME, "cc"], input=b"list-windows\n\n", capture_output=True,
                         timeout=20).stdout.decode()
    lines = out.split("\n")
    if lines[-1] != "":
        fail(f"output does not end with a line: {out!r}")
    ref = tmux_layouts((80, 24), [s1])
    ref.update({s2: tmux_layouts((100, 30), [s2])[s2]})
    if not re.fullmatch(r"\x1bP1000p%begin \d+ 1 0", lines[0]) or not re.fullmatch(r"%end \d+ 1 0", lines[1]):
        fail(f"greeting: {lines[:2]!r}")
    if not lines[2].startswith("%session-changed $0 "):
        fail(f"session line: {lines[2]!r}")
    if not re.fullmatch(r"%begin \d+ 2 1", lines[3]) or not re.fullmatch(r"%end \d+ 2 1", lines[6]):
        fail(f"block: {lines[3:7]!r}")
    for line, sid, size, active in ((lines[4], s1, "80x24", " (active)"), (lines[5], s2, "100x30", "")):
        want = rf"{sid}: .* \(1 panes\) \[{size}\] \[layout {re.escape(ref[sid])}\] @{sid}{re.escape(active)}"
        if not re.fullmatch(want, line):
            fail(f"list-windows line {line!r} is not {want!r}")
    # A session event after the detach (the attach made this client the
    # controller) runs the closing path with its terminator.
    if lines[7:] not in (["%exit detached", ""], ["%exit detached", "\x1b\\", ""]):
        fail(f"after the block: {lines[7:]!r}")

    # The attach sequence of a terminal.
    c = Client()
    c.greeting()
    body = c.command('list-sessions -F "#{session_id} #{session_name} #{session_windows}"')
    if len(body) != 1 or not re.fullmatch(r"\$0 \S+ 2", body[0]):
        fail(f"list-sessions: {body!r}")
    body = c.command("list-windows -F '#{window_id} #{pane_id} #{window_width} #{window_height} #{window_active}'")
    if body != [f"@{s1} %{s1} 80 24 1", f"@{s2} %{s2} 100 30 0"]:
        fail(f"list-windows: {body!r}")
    c.command("refresh-client -C 90x20")
    ref = tmux_layouts((90, 20), [s1, s2])
    # Each session resizes on its own thread: the lines come in either order.
    seen = c.until(r"^%layout-change ") + c.until(r"^%layout-change ")
    for sid, flag in ((s1, "*"), (s2, "")):
        want = f"%layout-change @{sid} {ref[sid]} {ref[sid]} {flag}"
        if want not in seen:
            fail(f"no {want!r} in {seen!r}")
    for sid in (s1, s2):
        c.command(f"capture-pane -p -e -J -t %{sid}")
    c.command("capture-pane -p -t %999", ok=False)

    # Typing: the shell's echo and the command's output come back escaped
    # exactly as tmux escapes them.
    script = r"printf 'a\033b\\c\t|\n'"
    c.command(f"send-keys -t %{s1} -l \"{script}\"")
    c.command(f"send-keys -t %{s1} Enter")
    ours = c.until(r"a\\033b\\134c\\011\|")
    theirs = [l for l in tmux_escaped(script + "; sleep 0.3") if "\\033b" in l]
    marker = "a\\033b\\134c\\011|\\015\\012"
    if not theirs or marker not in theirs[0]:
        fail(f"tmux printed {theirs!r}")
    if not ours[-1].startswith(f"%output %{s1} ") or marker not in ours[-1]:
        fail(f"ours: {ours[-1]!r}, tmux: {theirs[0]!r}")

    # A client that stops reading while a session prints without end: the
    # daemon's memory stays bounded (the session waits for the client), and
    # the client resumes where it stopped, with no repaint over a gap.
    s3 = int(fl("new", "--cols", "80", "--rows", "24", "--", "/bin/sh", "-c", "read x; exec yes").stdout)
    c.until(rf"^%window-add @{s3}$")
    before = rss_kib(DAEMON_PID)
    c.command(f"send-keys -t %{s3} Enter")
    c.reading.clear()
    time.sleep(0.5)
    c.lines = queue.Queue()
    peak = before
    deadline = time.time() + STALL_SECONDS
    while time.time() < deadline:
        peak = max(peak, rss_kib(DAEMON_PID))
        time.sleep(0.25)
    print(f"daemon RSS {before} KiB before the stall, at most {peak} KiB during {STALL_SECONDS} s", file=sys.stderr)
    if peak - before > 16 * 1024:
        fail(f"daemon RSS grew by {peak - before} KiB while the client did not read")
    c.reading.set()
    resumed = c.until(rf"^%output %{s3} y\\015\\012", timeout=30)
    if any("\\030\\033[?1049l" in l for l in resumed):
        fail("the pane was repainted after the stall: its output was dropped")
    fl("kill", str(s3))
    c.until(rf"^%window-close @{s3}$", timeout=30)

    c.command(f"refresh-client -C 70x15")
    c.until(rf"^%layout-change @{s1} {re.escape(tmux_layouts((70, 15), [s1])[s1])} ")

    working_session(c)

    c.send("detach-client")
    tail = c.until(r"^\x1b\\$", timeout=10)
    if "%exit detached" not in tail:
        fail(f"detach: {tail[-5:]!r}")
    if c.line() is not None:
        fail("lines after the terminator")
    c.p.wait(timeout=10)
    if c.p.returncode != 0:
        fail(f"cc exited with {c.p.returncode}")


main()
