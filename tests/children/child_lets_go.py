"""A fork child lets go of the parent's Server, with a connection in flight and one lingering
(python child_lets_go.py stop|drop); one RESULT line: the server's descriptors and the
placeholders the child held before and after, and what the parent's peers got."""

import json
import os
import socket
import sys
import time
import warnings

# Forking a process that has threads warns; this child forks on purpose.
warnings.filterwarnings("ignore", category=DeprecationWarning)

import velotrax
from child import result
from support import LOOPBACK, SLOW, free_port, read_to_end

HOW = sys.argv[1]


def server_side(port):
    """This process's descriptors of the server: its sockets (local port `port`) and eventfds."""
    with open("/proc/self/net/tcp") as table:
        inodes = {f[9] for f in (line.split() for line in table.readlines()[1:])
                  if int(f[1].split(":")[1], 16) == port}
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue
        if link == "anon_inode:[eventfd]" or (link.startswith("socket:[") and link[8:-1] in inodes):
            found.append(int(name))
    return sorted(found)


def placeholders():
    """What a fork child holds in place of the parent's descriptors."""
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            if "velotrax-fork-placeholder" in os.readlink(f"/proc/self/fd/{name}"):
                found.append(int(name))
        except OSError:
            continue
    return sorted(found)


port = free_port()
server = velotrax.Server(LOOPBACK, port)
server.serverCallback = lambda text: bytearray(2 << 20 if text == "l" else b"ok")
server.start()
# Its reply, unread, keeps it lingering.
lingering = socket.create_connection((LOOPBACK, port), timeout=10 * SLOW)
lingering.sendall(b"l\r\n")
time.sleep(0.3)
in_flight = socket.create_connection((LOOPBACK, port), timeout=10 * SLOW)
in_flight.sendall(b"par")
time.sleep(0.3)
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    before = [server_side(port), placeholders()]
    if HOW == "stop":
        server.stop()
    else:
        del server
    os.write(w, json.dumps([before, [server_side(port), placeholders()]]).encode())
    os._exit(0)
os.close(w)
os.waitpid(pid, 0)
before, after = json.loads(os.read(r, 65536))
in_flight.sendall(b"tial\r\n")
reply = read_to_end(in_flight).decode()
lingered = len(read_to_end(lingering))
server.stop()
result(before=before, after=after, reply=reply, lingered=lingered)
