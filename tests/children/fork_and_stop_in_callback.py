"""A child forked inside the Server's callback stops the Server, then opens files; one RESULT
line: the parent's reply and which of the child's files are still open once the callback returned."""

import json
import os
import socket
import threading
import warnings

# Forking a process that has threads warns; this child forks on purpose.
warnings.filterwarnings("ignore", category=DeprecationWarning)

import velotrax
from child import result
from support import LOOPBACK, SLOW, free_port, read_to_end

port = free_port()
server = velotrax.Server(LOOPBACK, port)
r, w = os.pipe()

def fork_and_stop(text):
    if os.fork() == 0:
        server.stop()
        files = [os.open("/dev/null", os.O_RDONLY) for _ in range(6)]
        threading.Timer(0.5, lambda: (
            os.write(w, json.dumps([f for f in files if fd_open(f)]).encode()), os._exit(0))).start()
        return bytearray(b"child")
    return bytearray(b"parent")

def fd_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False

server.serverCallback = fork_and_stop
server.start()
with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
    peer.sendall(b"go\r\n")
    reply = read_to_end(peer).decode()
os.close(w)
still_open = json.loads(os.read(r, 4096) or b"null")
server.stop()
result(reply=reply, still_open=still_open)
