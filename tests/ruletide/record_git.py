#!/usr/bin/python3
"""Records what real git sends over smart HTTP, as fixtures for the policy
component's tests: starts git http-backend behind a loopback HTTP server,
runs a clone and a push of three refs, and writes each request line (and the
push's body) into OUTDIR.

    tests/ruletide/record_git.py libs/ruletide/testdata/git
"""
import http.server
import os
import subprocess
import sys
import tempfile
import threading

out_dir = sys.argv[1]
os.makedirs(out_dir, exist_ok=True)
work = tempfile.mkdtemp()
root = os.path.join(work, "srv")
os.makedirs(os.path.join(root, "o"))
subprocess.run(["git", "init", "-q", "--bare", os.path.join(root, "o", "r.git")], check=True)
subprocess.run(["git", "-C", os.path.join(root, "o", "r.git"), "config", "http.receivepack", "true"], check=True)
lines = []
bodies = {}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.cgi(b"")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.cgi(body)

    def cgi(self, body):
        lines.append(f"{self.command} {self.path}")
        if self.path.endswith("/git-receive-pack"):
            bodies["receive-pack"] = body
        path, _, query = self.path.partition("?")
        env = dict(os.environ, GIT_PROJECT_ROOT=root, GIT_HTTP_EXPORT_ALL="1", REQUEST_METHOD=self.command,
                   PATH_INFO=path, QUERY_STRING=query, CONTENT_TYPE=self.headers.get("Content-Type", ""),
                   CONTENT_LENGTH=str(len(body)), REMOTE_USER="t", REMOTE_ADDR="127.0.0.1")
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        res = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True, check=True)
        head, _, payload = res.stdout.partition(b"\r\n\r\n")
        status = 200
        self.send_response_only(status)
        for h in head.decode().split("\r\n"):
            name, _, value = h.partition(": ")
            if name.lower() == "status":
                continue
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{server.server_address[1]}/o/r.git"
git_env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.com", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@example.com", GIT_AUTHOR_DATE="2026-01-01T00:00:00Z",
               GIT_COMMITTER_DATE="2026-01-01T00:00:00Z", HOME=work, GIT_CONFIG_NOSYSTEM="1")
clone = os.path.join(work, "clone")
def git(*args, cwd=None):
    subprocess.run(["git", *args], cwd=cwd, env=git_env, check=True, capture_output=True)
git("clone", "-q", url, clone)
git("commit", "-q", "--allow-empty", "-m", "one", cwd=clone)
git("branch", "feature/x", cwd=clone)
git("tag", "v1", cwd=clone)
git("push", "-q", "origin", "HEAD:refs/heads/main", "feature/x", "v1", cwd=clone)
server.shutdown()
with open(os.path.join(out_dir, "requests.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")
with open(os.path.join(out_dir, "push-three-refs.body"), "wb") as f:
    f.write(bodies["receive-pack"])
