#!/usr/bin/python3
"""Records what real curl, gh and git-lfs send to GitHub, as fixtures for the
policy component's tests. GitHub's host names point at a loopback TLS server
of ours (a private /etc/hosts in a mount namespace, so run as root; the tools
trust a throwaway CA through SSL_CERT_FILE). The server answers just enough
for each tool to send its requests, and writes every request line into
OUTDIR/requests.txt and each request body into OUTDIR/bodies/.

    tests/ruletide/record_tools.py libs/ruletide/testdata/tools
"""
import gzip
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading

HOSTS = ["github.com", "api.github.com", "uploads.github.com", "codeload.github.com"]

if len(sys.argv) != 2:
    sys.exit("usage: record_tools.py OUTDIR")
out_dir = os.path.abspath(sys.argv[1])

if os.environ.get("RECORD_TOOLS_INNER") != "1":
    # A private mount namespace so the hosts file is ours alone.
    env = dict(os.environ, RECORD_TOOLS_INNER="1")
    sys.exit(subprocess.call(["unshare", "-m", "--propagation", "private", sys.executable, __file__, out_dir], env=env))

here = os.path.dirname(os.path.abspath(__file__))
work = tempfile.mkdtemp()
subprocess.check_call([os.path.join(here, "..", "ghproxy", "make_test_ca.sh"), os.path.join(work, "ca")])
hosts = os.path.join(work, "hosts")
with open(hosts, "w") as f:
    f.write("127.0.0.1 localhost " + " ".join(HOSTS) + "\n")
subprocess.check_call(["mount", "--bind", hosts, "/etc/hosts"])

shutil.rmtree(out_dir, ignore_errors=True)
os.makedirs(os.path.join(out_dir, "bodies"))
lines = []
lock = threading.Lock()


def reply_for(host, method, path, body):
    """Just enough of GitHub for the tool to go on to its next request."""
    if path.endswith("/info/lfs/objects/batch"):
        req = json.loads(body or b"{}")
        objects = [{"oid": o["oid"], "size": o["size"]} for o in req.get("objects", [])]
        return 200, "application/vnd.git-lfs+json", {"transfer": "basic", "objects": objects}
    if path.endswith("/info/lfs/locks/verify"):
        return 200, "application/vnd.git-lfs+json", {"ours": [], "theirs": []}
    if path == "/graphql":
        return 200, "application/json", {"data": {}}
    if path.startswith("/user"):
        return 200, "application/json", {"login": "octocat", "id": 1}
    return 200, "application/json", {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        body = b""
        if self.headers.get("Content-Length"):
            body = self.rfile.read(int(self.headers["Content-Length"]))
        if self.headers.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        with lock:
            n = len(lines)
            lines.append(f"{host} {self.command} {self.path}")
            if body:
                with open(os.path.join(out_dir, "bodies", f"{n:02d}.body"), "wb") as f:
                    f.write(body)
        status, ctype, doc = reply_for(host, self.command, self.path.split("?")[0], body)
        data = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(work, "ca", "fake.pem"), os.path.join(work, "ca", "fake.key"))
server.socket = ctx.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()

home = os.path.join(work, "home")
os.makedirs(home)
env = {
    "PATH": "/usr/bin:/bin",
    "HOME": home,
    "SSL_CERT_FILE": os.path.join(work, "ca", "test-ca.pem"),
    "GH_TOKEN": "recorder-token",
    "GH_NO_UPDATE_NOTIFIER": "1",
    "GH_PROMPT_DISABLED": "1",
    "NO_COLOR": "1",
    "GIT_TERMINAL_PROMPT": "0",
}


def run(*cmd, cwd=None):
    # Only the requests matter; tools may fail on our thin answers.
    subprocess.call(list(cmd), cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


run("curl", "-s", "https://api.github.com/repos/o/r")
run("curl", "-s", "https://api.github.com/user")
run("curl", "-s", "https://api.github.com/repos/o/r/branches/a/protection")
run("curl", "-s", "-X", "POST", "-d", '{"title":"t"}', "https://api.github.com/repos/o/r/issues")
run("gh", "api", "repos/o/r")
run("gh", "api", "user")
run("gh", "api", "-X", "PATCH", "repos/o/r", "-f", "description=d")
run("gh", "repo", "view", "o/r")
run("gh", "pr", "list", "-R", "o/r")
run("gh", "issue", "list", "-R", "o/r")
run("gh", "release", "list", "-R", "o/r")
run("gh", "pr", "view", "1", "-R", "o/r")

# git-lfs: an upload of one object, then a download of it.
repo = os.path.join(work, "repo")
os.makedirs(repo)
run("git", "init", "-q", "-b", "main", repo)
for args in (["config", "user.email", "r@example.com"], ["config", "user.name", "r"],
             ["lfs", "install", "--local"], ["lfs", "track", "*.bin"],
             ["remote", "add", "origin", "https://github.com/o/r.git"],
             ["config", "lfs.https://github.com/o/r.git/info/lfs.locksverify", "true"]):
    run("git", *args, cwd=repo)
with open(os.path.join(repo, "a.bin"), "wb") as f:
    f.write(b"large object\n")
run("git", "add", ".gitattributes", "a.bin", cwd=repo)
run("git", "commit", "-q", "-m", "one object", cwd=repo)
run("git", "lfs", "push", "origin", "main", cwd=repo)
shutil.rmtree(os.path.join(repo, ".git", "lfs", "objects"))
run("git", "lfs", "fetch", "origin", "main", cwd=repo)

server.shutdown()
with open(os.path.join(out_dir, "requests.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")
shutil.rmtree(work)
