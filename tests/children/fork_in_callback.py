"""A fork inside the callback of a Server or a Listener (python fork_in_callback.py
server|listener); one RESULT line: what the parent's peer got, and how the child ended."""

import os
import socket
import sys
import time
import warnings

# Forking a process that has threads warns; this child forks on purpose.
warnings.filterwarnings("ignore", category=DeprecationWarning)

import velotrax
from child import reaped, result
from support import LOOPBACK, SLOW, free_port, read_to_end

KIND = sys.argv[1]
forked = []

def fork_here(value):
    pid = os.fork()
    if pid == 0:
        return bytearray(b"<from child>")  # the child goes back into the worker
    forked.append(pid)
    time.sleep(0.2)  # room for the child to do whatever it would
    return bytearray(b"<from parent>")

out = {}
if KIND == "server":
    port = free_port()
    server = velotrax.Server(LOOPBACK, port)
    server.serverCallback = fork_here
    server.start()
    with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
        peer.sendall(b"fork\r\n")
        out["reply"] = read_to_end(peer).decode()
    out["child"] = reaped(forked[0])
    server.serverCallback = lambda text: bytearray(b"parent again")
    with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
        peer.sendall(b"again\r\n")
        out["again"] = read_to_end(peer).decode()
    server.stop()
    with socket.socket() as probe:
        out["after_stop"] = os.strerror(probe.connect_ex((LOOPBACK, port)))
else:
    heard = []
    listener = velotrax.Listener([LOOPBACK])
    listener.listenCallback = lambda text: (heard.append(text), text == "fork" and fork_here(text))
    listener.start()
    sender = velotrax.Broadcaster([LOOPBACK])
    sender.enableLoopback(True)
    deadline = time.monotonic() + 10 * SLOW
    while not forked and time.monotonic() < deadline:
        sender.send("fork")
        time.sleep(0.1)
    out["child"] = reaped(forked[0])
    deadline = time.monotonic() + 10 * SLOW
    while "after" not in heard and time.monotonic() < deadline:
        sender.send("after")
        time.sleep(0.1)
    out["heard_after"] = "after" in heard
    listener.stop()
result(**out)
