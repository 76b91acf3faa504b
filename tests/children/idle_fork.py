"""A child that never touches the endpoints, forked while the Server is idle, in an exchange or
lingering (python idle_fork.py idle|'in flight'|lingering); one RESULT line: what of the parent's
sockets it kept, and whether the parent stops and starts again on its port."""

import json
import os
import signal
import socket
import sys
import threading
import time
import warnings

# Forking a process that has threads warns; this child forks on purpose.
warnings.filterwarnings("ignore", category=DeprecationWarning)

import velotrax
from child import result
from support import LOOPBACK, SLOW, descriptor_links, free_port, read_to_end, talk

STATE = sys.argv[1]


def sockets():
    return descriptor_links(lambda link: link.startswith("socket:"))


port = free_port()
held, release = threading.Event(), threading.Event()


def serve(text):
    if text == "hold":
        held.set()
        release.wait(30 * SLOW)
    return bytearray(b"re:" + text.encode())


server = velotrax.Server(LOOPBACK, port)
server.serverCallback = serve
server.start()
listener = velotrax.Listener([LOOPBACK])
listener.start()
peer = None
if STATE != "idle":
    peer = socket.create_connection((LOOPBACK, port), timeout=10 * SLOW)
    peer.sendall(b"hold\r\n")
    held.wait(10 * SLOW)
if STATE == "lingering":
    peer.sendall(b"!")  # left unread: the connection lingers once the reply is out
    release.set()
    assert read_to_end(peer) == b"re:hold"
time.sleep(0.1)
ours = {fd: link for fd, link in sockets().items() if peer is None or fd != peer.fileno()}

readable, writable = os.pipe()
pid = os.fork()
if pid == 0:
    # Does other work, never touching the endpoints: what it still holds of the parent's.
    os.close(readable)
    kept = [fd for fd, link in sockets().items() if ours.get(fd) == link]
    os.write(writable, (json.dumps(kept) + "\n").encode())
    os.close(writable)
    time.sleep(60 * SLOW)  # until the parent ends it
    os._exit(0)

os.close(writable)
with os.fdopen(readable, "rb") as line:
    kept = json.loads(line.readline())
out = {"ours": len(ours), "kept": kept}
try:
    if STATE == "in flight":
        release.set()
        out["reply"] = read_to_end(peer).decode()
    server.stop()
    listener.stop()
    with socket.socket() as probe:
        probe.settimeout(5 * SLOW)
        out["after_stop"] = os.strerror(probe.connect_ex((LOOPBACK, port)))
    try:
        server.start()
        out["restarted"] = talk(port, b"again\r\n")
        server.stop()
    except RuntimeError as error:
        out["restarted"] = str(error)
finally:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
result(**out)
