#!/usr/bin/python3
"""Serves image archives over HTTP or HTTPS with switches for failures.

  image_server.py DIR [--mode MODE] [--log FILE] [--cert PEM --key PEM]

Files are looked up in DIR by the last segment of the request path; a path
that starts with /redirect/ answers 302 to the same path without it. Range
requests get 206. Prints "port N" once it listens on 127.0.0.1.

MODE applies to the first GET of a file only, later ones are served normally:
  truncate:N  the full Content-Length, then only N bytes and a closed connection
  stall:N     N bytes, then nothing for a long time
  corrupt     the content with its first byte changed
  ignore-range  200 and the whole file even when a Range is asked
  extra       one byte more than the file
  status:CODE that status and no body
Every request is appended to the log as "PATH RANGE" (RANGE "-" when absent)."""
import argparse
import http.server
import os
import ssl
import sys
import threading
import time

args = None
seen = set()
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        rng = self.headers.get("Range")
        if args.log:
            with lock, open(args.log, "a") as f:
                f.write(f"{self.path} {rng or '-'} {self.headers.get('User-Agent')}\n")
        if self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", self.path[len("/redirect"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = self.path.rsplit("/", 1)[-1]
        path = os.path.join(args.dir, name)
        if not name or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        with lock:
            first = name not in seen
            seen.add(name)
        mode = args.mode if first else "none"
        if mode.startswith("status:"):
            self.send_response(int(mode.split(":")[1]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "corrupt":
            data = bytes([data[0] ^ 0xFF]) + data[1:]
        if mode == "extra":
            data = data + b"x"
        start = 0
        if rng and mode != "ignore-range" and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[len("bytes="):-1])
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        else:
            self.send_response(200)
        body = data[start:]
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode.startswith("truncate:"):
            self.wfile.write(body[:int(mode.split(":")[1])])
            self.wfile.flush()
            self.close_connection = True
            return
        if mode.startswith("stall:"):
            self.wfile.write(body[:int(mode.split(":")[1])])
            self.wfile.flush()
            time.sleep(120)
            return
        self.wfile.write(body)


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--mode", default="none")
    p.add_argument("--log")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
