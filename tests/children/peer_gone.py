"""A Server whose peer closes, or resets (python peer_gone.py closed|reset), while the callback
makes a large reply, with SIGPIPE at its default disposition, which would kill the process; one
RESULT line: what the next peer got, and the reports."""

import signal
import socket
import struct
import sys
import threading
import time

import velotrax
from child import result

RESET = sys.argv[1] == "reset"

signal.signal(signal.SIGPIPE, signal.SIG_DFL)
entered, gone = threading.Event(), threading.Event()
reports = []

def reply(text):
    if text != "big":
        return list(b"fine")
    entered.set()
    gone.wait(20)
    return bytearray(4 << 20)

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
server = velotrax.Server("127.0.0.1", port)
server.serverCallback = reply
server.errorCallback = reports.append
server.start()

peer = socket.create_connection(("127.0.0.1", port), timeout=20)
peer.sendall(b"big\r\n")
entered.wait(20)
if RESET:
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
peer.close()
time.sleep(0.2)
gone.set()

with socket.create_connection(("127.0.0.1", port), timeout=20) as again:
    again.sendall(b"ok\r\n")
    data = b""
    while chunk := again.recv(4096):
        data += chunk
server.stop()
result(reply=data.decode(), reports=reports)
