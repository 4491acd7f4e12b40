#!/usr/bin/python3
"""Session output to a tmux control-mode client: through OpenSSH's ssh,
`ssh-proxy` and the QUIC endpoint, beside the local `cc` over the control
socket, in the same run against the same daemon.

Usage: ssh_cc_throughput.py BUILD_DIR [MEGABYTES]
Prints MB/s of session output for each road and their ratio.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import own_home  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
MB = int(sys.argv[2]) if len(sys.argv) > 2 else 20
FL = os.path.join(BUILD, "ferrowlight")
ROOT = tempfile.mkdtemp(prefix="fl-sshbench-")
HOME = os.path.join(ROOT, "home")
CH = os.path.join(ROOT, "client")
os.makedirs(os.path.join(CH, ".ssh"))
env = dict(os.environ, PATH=BUILD + ":" + os.environ["PATH"])


def fl(*args, **kw):
    return subprocess.run([FL, "--home", HOME, *args], check=True, capture_output=True, env=env, **kw).stdout


def wait_socket(path, secs=20):
    deadline = time.time() + secs
    while time.time() < deadline:
        try:
            s = socket.socket(socket.AF_UNIX)
            s.connect(path)
            s.close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("the daemon did not come up")


class Client:
    def __init__(self, argv):
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  bufsize=0, env=env)
        self.buf = b""
        self.counter = 1

    def lines(self):
        while True:
            chunk = os.read(self.p.stdout.fileno(), 1 << 16)
            if not chunk:
                return
            self.buf += chunk
            *done, self.buf = self.buf.split(b"\n")
            yield from done

    def until(self, pattern):
        rx = re.compile(pattern)
        for l in self.lines():
            if rx.search(l):
                return l
        sys.exit(f"stream ended waiting for {pattern!r}")

    def command(self, text):
        self.p.stdin.write(text.encode() + b"\n")
        self.counter += 1
        self.until(rb"^%(end|error) \d+ " + str(self.counter).encode() + rb" 1$")

    def close(self):
        self.p.stdin.close()
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def measure(argv):
    sid = int(fl("new", "--cols", "200", "--rows", "50", "--", "/bin/sh"))
    c = Client(argv)
    c.until(rb"^%session-changed ")
    script = f"head -c {MB * 1000000} /dev/zero | tr '\\\\0' a; printf 'E%sK\\\\n' ND"
    c.command(f"send-keys -t %{sid} -l \"{script}\"")
    start = time.time()
    c.command(f"send-keys -t %{sid} Enter")
    c.until(rb"^%output %" + str(sid).encode() + rb" .*ENDK")
    secs = time.time() - start
    c.close()
    fl("kill", str(sid))
    return MB / secs


daemon = subprocess.Popen([FL, "--home", HOME, "start"], stdout=subprocess.DEVNULL,
                          stderr=open(os.path.join(ROOT, "daemon.log"), "w"), env=own_home(HOME) | {"PATH": env["PATH"]})
try:
    wait_socket(os.path.join(HOME, "sock"))
    key = os.path.join(CH, ".ssh", "id_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True, stdin=subprocess.DEVNULL)
    script = fl("enroll", key + ".pub", "--id", "bench", "--relay", "none").decode()
    machine = re.search(r"^# then: ssh (\S+)\.ferrowlight", script, re.M).group(1)
    subprocess.run(["bash"], input=script.encode(), check=True, env=dict(env, HOME=CH))
    # ssh takes "~" from the password database, not HOME.
    with open(os.path.join(CH, ".ssh", "ferrowlight", machine, "config")) as f:
        cfg = f.read().replace("~/", CH + "/")
    with open(os.path.join(CH, "ssh_config"), "w") as f:
        f.write(cfg)
    ssh = ["ssh", "-F", os.path.join(CH, "ssh_config"), "-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
           "-o", "GlobalKnownHostsFile=/dev/null", "-T", machine + ".ferrowlight"]
    local = [FL, "--home", HOME, "cc", "--name", "bench"]
    measure(local)  # warm-up
    local_rate = measure(local)
    ssh_rate = measure(ssh)
    print(f"session output to a control-mode client, {MB} MB:")
    print(f"  local cc:                  {local_rate:8.1f} MB/s")
    print(f"  ssh -> ssh-proxy -> QUIC:  {ssh_rate:8.1f} MB/s")
    print(f"  ratio ssh / local:         {ssh_rate / local_rate:8.2f}")
finally:
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(timeout=20)
    shutil.rmtree(ROOT, ignore_errors=True)
