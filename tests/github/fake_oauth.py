#!/usr/bin/python3
"""A stand-in for GitHub's OAuth device flow and API over TLS.

  fake_oauth.py CERT KEY STATE_DIR

Listens on 127.0.0.1:443 (run it in a network namespace of its own).
Every request is logged to STATE_DIR/requests.log as one JSON line.
  POST /login/device/code          a device code (expires_in, interval from
                                   STATE_DIR/device.json when present)
  POST /login/oauth/access_token   device grant: the next line of
                                   STATE_DIR/plan ("STATUS JSON") when there
                                   is one, else the token once
                                   STATE_DIR/approved exists (the body of
                                   STATE_DIR/token.json when present), else
                                   pending;
                                   refresh grant: a new token
  GET /user                        {"login": "octocat"} for a token it gave
  anything else                    401 unless a token it gave comes along,
                                   then an echo of the Authorization header
"""
import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse

LOCK = threading.Lock()
TOKENS = {"gho_first"}
COUNT = [0]


def state(name):
    return os.path.join(STATE, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send(self, status, obj):
        body = (json.dumps(obj) if not isinstance(obj, str) else obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def token(self):
        auth = self.headers.get("Authorization", "")
        for scheme in ("Bearer ", "token "):
            if auth.startswith(scheme):
                return auth[len(scheme):]
        return None

    def handle_any(self):
        n = int(self.headers.get("Content-Length", "0") or "0")
        raw = self.rfile.read(n).decode() if n else ""
        form = urllib.parse.parse_qs(raw, keep_blank_values=True)
        with LOCK:
            with open(state("requests.log"), "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path, "body": raw,
                                    "host": self.headers.get("Host"), "ua": self.headers.get("User-Agent"),
                                    "accept": self.headers.get("Accept"),
                                    "authorization": self.headers.get("Authorization")}) + "\n")
            path = self.path.split("?")[0]
            if self.command == "POST" and path == "/login/device/code":
                dev = {"expires_in": 900, "interval": 1}
                if os.path.exists(state("device.json")):
                    dev.update(json.load(open(state("device.json"))))
                return self.send(200, {"device_code": "dc-1", "user_code": "WDJB-MJHT",
                                       "verification_uri": "https://github.com/login/device", **dev})
            if self.command == "POST" and path == "/login/oauth/access_token":
                grant = form.get("grant_type", [""])[0]
                if grant == "refresh_token":
                    COUNT[0] += 1
                    tok = "gho_refreshed%d" % COUNT[0]
                    TOKENS.add(tok)
                    return self.send(200, {"access_token": tok, "expires_in": 28800,
                                           "refresh_token": "ghr_next%d" % COUNT[0],
                                           "refresh_token_expires_in": 15897600, "token_type": "bearer",
                                           "scope": "repo"})
                if os.path.exists(state("plan")):
                    lines = open(state("plan")).read().splitlines()
                    if lines:
                        with open(state("plan"), "w") as f:
                            f.write("".join(l + "\n" for l in lines[1:]))
                        status, _, body = lines[0].partition(" ")
                        if body.startswith("{\"access_token\""):
                            TOKENS.add(json.loads(body)["access_token"])
                        return self.send(int(status), body)
                if os.path.exists(state("approved")):
                    tok = {"access_token": "gho_first", "token_type": "bearer", "scope": "repo",
                           "expires_in": 28800, "refresh_token": "ghr_first", "refresh_token_expires_in": 15897600}
                    if os.path.exists(state("token.json")):
                        tok = json.load(open(state("token.json")))
                    TOKENS.add(tok["access_token"])
                    return self.send(200, tok)
                return self.send(200, {"error": "authorization_pending"})
            tok = self.token()
            if tok not in TOKENS:
                return self.send(401, {"message": "Requires authentication"})
            if path == "/user":
                return self.send(200, {"login": "octocat", "name": None})
            return self.send(200, {"path": self.path, "authorization": self.headers.get("Authorization")})

    do_GET = do_POST = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


if __name__ == "__main__":
    cert, key, STATE = sys.argv[1:4]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv = Server(("127.0.0.1", 443), Handler)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    open(state("ready"), "w").close()
    srv.serve_forever()
