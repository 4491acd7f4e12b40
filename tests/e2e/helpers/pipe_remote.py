"""The remote end of a pipe, run inside the test's network namespace.
Usage: pipe_remote.py echo|flood|sink|late|quiet|send PORT [FILE]
  echo   sends back what it receives and closes at the client's end
  flood  sends without end, as fast as it is taken
  sink   takes the connection and never reads
  late   at the client's end, sends FILE in 64 KiB steps 40 ms apart, then closes
  quiet  at the client's end, sends 1000 bytes and then nothing
  send   sends FILE at once, then closes"""
import socket
import sys
import threading
import time

MODE, PORT = sys.argv[1], int(sys.argv[2])


def serve(conn):
    try:
        if MODE == "echo":
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        elif MODE == "flood":
            chunk = b"f" * 65536
            while True:
                conn.sendall(chunk)
        elif MODE == "send":
            with open(sys.argv[3], "rb") as f:
                conn.sendfile(f)
        elif MODE in ("late", "quiet"):
            while conn.recv(65536):
                pass
            if MODE == "quiet":
                conn.sendall(b"q" * 1000)
                while True:
                    time.sleep(60)
            with open(sys.argv[3], "rb") as f:
                while True:
                    chunk = f.read(65536)
                    if not chunk:
                        break
                    conn.sendall(chunk)
                    time.sleep(0.04)
        else:
            while True:
                time.sleep(60)
    except OSError:
        pass
    finally:
        conn.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("0.0.0.0", PORT))
listener.listen(64)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
