"""A fork while the Server's worker holds a connection, waiting for the rest of the request
(python fork_in_exchange.py MODE: reply, framed by shutdown, raised, no callback); one RESULT
line: what the peer got, whether the connection ended while the child lived on."""

import os
import signal
import socket
import sys
import time
import warnings

# Forking a process that has threads warns; this child forks on purpose.
warnings.filterwarnings("ignore", category=DeprecationWarning)

import velotrax
from child import result
from support import LOOPBACK, SLOW, free_port, read_to_end

mode = sys.argv[1]
port = free_port()
server = velotrax.Server(LOOPBACK, port)
if mode == "raised":
    def answer(text):
        raise ValueError("no")
    server.serverCallback = answer
elif mode != "no callback":
    server.serverCallback = lambda text: bytearray(b"ok")
server.errorCallback = lambda report: None
server.start()
peer = socket.create_connection((LOOPBACK, port), timeout=10 * SLOW)
peer.sendall(b"par")
time.sleep(0.3)  # the worker holds the connection, waiting for the rest
pid = os.fork()
if pid == 0:
    time.sleep(60)
    os._exit(0)
if mode == "framed by shutdown":
    peer.sendall(b"tial")
    peer.shutdown(socket.SHUT_WR)
else:
    peer.sendall(b"tial\r\n")
try:
    reply, ended = read_to_end(peer).decode(), True
except TimeoutError:
    reply, ended = None, False
alive = os.waitpid(pid, os.WNOHANG) == (0, 0)
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
server.stop()
result(reply=reply, ended=ended, alive=alive)
