"""running written False on an idle Server while signals land on its worker; one RESULT line:
what a start at once said, then the reply to the connection that wakes the worker, and to one
after a start again."""

import os
import signal
import socket
import time

import velotrax
from child import result
from support import LOOPBACK, SLOW, asleep_in_poll, exchange, free_port, read_to_end, thread_ids

port = free_port()
server = velotrax.Server(LOOPBACK, port)
server.serverCallback = lambda text: bytearray(text.encode())
signal.signal(signal.SIGUSR1, lambda *_: None)
before = thread_ids()
server.start()
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
# The worker back in its wait after an exchange, before running is cleared: any
# wake-up ends it then, the end of the exchange (the peer has its reply before the
# worker is back in its loop) or of a lingering connection (the peer's acknowledgment
# not yet seen when the reply went out). The request ends with the peer's end of
# sending, so nothing lingers.
with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as first:
    first.sendall(b"hello")
    first.shutdown(socket.SHUT_WR)
    read_to_end(first)
assert asleep_in_poll(thread_ids() - before)
server.running = False
for _ in range(20):
    os.kill(os.getpid(), signal.SIGUSR1)
    time.sleep(0.01)
time.sleep(0.3)
try:
    server.start()
    refused_start = None
except RuntimeError as error:
    refused_start = str(error)
reply = exchange(port).decode()
for _ in range(500):  # bounded: the worker leaves after that exchange
    try:
        server.start()
        break
    except RuntimeError:
        time.sleep(0.01)
again = exchange(port).decode()
server.stop()
result(refused_start=refused_start, reply=reply, again=again)
