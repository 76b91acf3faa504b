"""The system calls of small exchanges with a Server, counted by the preloaded fault library
(python small_exchanges.py PEER COUNT, PEER one of polite, half-closing, late-byte). One RESULT
line: the calls the worker made over COUNT exchanges, in all and by kind, and what the peer got."""

import ctypes
import socket
import sys
import threading
import time

import velotrax
from child import result
from support import LOOPBACK, SLOW, free_port, read_to_end

PEER, COUNT = sys.argv[1], int(sys.argv[2])

lib = ctypes.CDLL(None)
lib.fi_counted.restype = ctypes.c_long
lib.fi_counted.argtypes = [ctypes.c_char_p]
lib.fi_kind.restype = ctypes.c_char_p
KINDS = [kind for i in range(64) if (kind := lib.fi_kind(i)) is not None]

port = free_port()
server = velotrax.Server(LOOPBACK, port)
read_it, late_sent = threading.Event(), threading.Event()


def pong(text):
    # The late peer's byte comes once the request is read, and is in before the reply goes
    # out, so that it is left unread at the end.
    if PEER == "late-byte":
        read_it.set()
        late_sent.wait(10 * SLOW)
        late_sent.clear()
    return bytearray(b"pong")


server.serverCallback = pong
server.start()
outcomes = {}


def ask():
    with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
        peer.sendall(b"ping\r\n")
        if PEER == "half-closing":
            peer.shutdown(socket.SHUT_WR)
        elif PEER == "late-byte":
            read_it.wait(10 * SLOW)
            read_it.clear()
            peer.sendall(b"!")
            late_sent.set()
        try:
            outcome = "whole" if read_to_end(peer) == b"pong" else "cut"
        except ConnectionResetError:
            outcome = "reset"
        outcomes[outcome] = outcomes.get(outcome, 0) + 1

for _ in range(20):
    ask()
time.sleep(0.2 * SLOW)
lib.fi_count(1)
for _ in range(COUNT):
    ask()
time.sleep(0.3 * SLOW)  # the end of the last connection
lib.fi_count(0)
kinds = {kind.decode(): n for kind in KINDS if (n := lib.fi_counted(kind))}
server.stop()
result(total=lib.fi_counted(None), kinds=kinds, outcomes=outcomes)
