"""An exchange of a Server or a Client while a thread rains SIGUSR1 on the process, each one
taken by velotrax's worker, the one thread that does not block it (python signal_rain.py
server|client); one RESULT line: the exchange's outcome, the reports, and whether a signal was
left pending."""

import os
import signal
import socket
import sys
import threading
import time

import velotrax
from child import result
from support import LOOPBACK, SLOW, free_port, read_request, read_to_end

SIDE = sys.argv[1]

signal.signal(signal.SIGUSR1, lambda signum, frame: None)
signal.siginterrupt(signal.SIGUSR1, True)
reports = []
if SIDE == "server":
    port = free_port()
    server = velotrax.Server(LOOPBACK, port)
    server.serverCallback = lambda text: bytearray(b"re:" + text.encode())
    server.errorCallback = reports.append
    server.start()
else:
    sink = socket.create_server((LOOPBACK, 0))
    replies = []
    client = velotrax.Client(LOOPBACK, sink.getsockname()[1])
    client.timeout = 20
    client.clientCallback = lambda reply: replies.append(bytes(reply).decode())
    client.errorCallback = reports.append
    client.transmit(list(b"question\r\n"))

# The main thread, and the raining thread started after this, block the signal: each one goes
# to a thread that does not, velotrax's.
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
done = threading.Event()
sent = []

def rain():
    while not done.is_set() and len(sent) < 3000:
        os.kill(os.getpid(), signal.SIGUSR1)
        sent.append(1)
        time.sleep(0.002)

rainer = threading.Thread(target=rain)
rainer.start()
try:
    if SIDE == "server":
        with socket.create_connection((LOOPBACK, port), timeout=20 * SLOW) as peer:
            peer.sendall(b"first half, ")
            time.sleep(1.0)
            peer.sendall(b"second half\r\n")
            outcome = read_to_end(peer).decode()
    else:
        sink.settimeout(20 * SLOW)
        conn, _ = sink.accept()
        with conn:
            conn.settimeout(20 * SLOW)
            read_request(conn)
            conn.sendall(b"first half, ")
            time.sleep(1.0)
            conn.sendall(b"second half")
        deadline = time.monotonic() + 20 * SLOW
        while not (replies or reports) and time.monotonic() < deadline:
            time.sleep(0.01)
        outcome = replies[0] if replies else None
finally:
    done.set()
    rainer.join()
pending = signal.SIGUSR1 in signal.sigpending()
result(outcome=outcome, reports=reports, sent=len(sent), pending=pending)
