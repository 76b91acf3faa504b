"""A Server let go of while its callback runs past the bound (python busy_when_released.py
drop|collection: the last reference dropped, or the Server collected out of a cycle); one RESULT
line: how long letting go took, and the reply the peer got."""

import gc
import socket
import sys
import threading
import time
import types
from concurrent import interpreters

import velotrax
from child import result
from support import LOOPBACK, SLOW, free_port, read_to_end

HOW = sys.argv[1]

# Once any subinterpreter has existed, a worker that outlives its object must still know that
# it lacks the interpreter lock when it lets go of the callbacks.
interpreters.create().close()
entered, finished = threading.Event(), threading.Event()

def handle(text):
    entered.set()
    time.sleep(22)  # longer than the bound, and than two of them
    finished.set()
    return bytearray(b"late")

class Sub(velotrax.Server):
    pass

port = free_port()
server = Sub(LOOPBACK, port) if HOW == "drop" else velotrax.Server(LOOPBACK, port)
server.serverCallback = handle
if HOW == "collection":
    # server -> errorCallback -> bound method -> tuple -> server; the worker holds only handle.
    server.errorCallback = types.MethodType(lambda me, report: None, (server,))
server.start()
peer = socket.create_connection((LOOPBACK, port), timeout=60)
peer.sendall(b"x\r\n")
entered.wait(10 * SLOW)
began = time.monotonic()
del server
gc.collect()
took = time.monotonic() - began
finished.wait(60)
reply = read_to_end(peer).decode()
time.sleep(0.5)  # the worker ends and lets go of what it held, on its own thread
result(took=took, reply=reply)
