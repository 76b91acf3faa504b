"""A report far longer than a pipe holds, written to a non-blocking standard output (python
long_report.py PORT); says "asked", then "ended" (no reply) or "replied", on standard error."""

import fcntl
import os
import socket
import sys

import velotrax

port = int(sys.argv[1])
text = "".join(f"{n:07d}" for n in range(30_000))  # 210 kB, far more than a pipe holds

def answer(request):
    raise ValueError(text)

server = velotrax.Server("127.0.0.1", port)
server.serverCallback = answer
server.start()
# Standard output non-blocking, as an event loop may leave it: the line goes out in parts, each
# once the late reader has made room.
fcntl.fcntl(1, fcntl.F_SETFL, fcntl.fcntl(1, fcntl.F_GETFL) | os.O_NONBLOCK)
with socket.create_connection(("127.0.0.1", port), timeout=60) as peer:
    peer.sendall(b"boom\r\n")
    os.write(2, b"asked\n")
    ended = peer.recv(1) == b""  # once the report is out, the connection ends with no reply
server.stop()
os.write(2, b"ended\n" if ended else b"replied\n")
