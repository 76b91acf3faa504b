"""A Server whose accept finds the descriptor table full, then a stop while it still is; one
RESULT line: the reports in a second of it and the CPU spent, the reply once descriptors are
free, and how the stop went."""

import os
import socket
import time

import velotrax
from child import exhaust_descriptors, release_descriptors, result
from support import LOOPBACK, SLOW, free_port, read_to_end

port = free_port()
reports = []
server = velotrax.Server(LOOPBACK, port)
server.serverCallback = lambda text: bytearray(b"served " + text.encode())
server.errorCallback = reports.append
server.start()
# Connecting needs no new descriptor: the peers' sockets exist before the table fills.
waiting, late = socket.socket(), socket.socket()
waiting.settimeout(20 * SLOW)
late.settimeout(20 * SLOW)

exhausted = exhaust_descriptors()
waiting.connect((LOOPBACK, port))
waiting.sendall(b"waiting\r\n")
time.sleep(0.2)  # the worker meets the connection and the full table
first, began = len(reports), time.monotonic()
cpu = sum(os.times()[:2])
time.sleep(1.0)
cpu = sum(os.times()[:2]) - cpu
seconds = time.monotonic() - began
in_second = reports[first:]
release_descriptors(exhausted)
reply = read_to_end(waiting).decode()

# Stopping while accept keeps failing.
exhausted = exhaust_descriptors()
late.connect((LOOPBACK, port))
time.sleep(0.3)
began = time.monotonic()
try:
    server.stop()
    stop_error = None
except Exception as error:
    stop_error = repr(error)
stop_seconds = time.monotonic() - began
release_descriptors(exhausted)
result(
    reports=len(in_second),
    texts=sorted(set(in_second)),
    cpu=cpu,
    seconds=seconds,
    reply=reply,
    stop_error=stop_error,
    stop_seconds=stop_seconds,
    running=server.running,
)
