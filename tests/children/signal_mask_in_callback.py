"""The signal mask that an endpoint's callback runs with (python signal_mask_in_callback.py
server|listener|client [SIGNAL...], the signals the starting thread blocks); one RESULT line: the
starter's mask and the callback's, how a program the callback started ends on SIGTERM, and
whether the program still collects a signal it blocked."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

import velotrax
from child import result
from support import LOOPBACK, SLOW, free_port, read_request, read_to_end

KIND, BLOCKED = sys.argv[1], sys.argv[2:]

seen = {}
called = threading.Event()


def callback(value):
    if called.is_set():
        return
    seen["mask"] = sorted(int(s) for s in signal.pthread_sigmask(signal.SIG_BLOCK, []))
    helper = subprocess.Popen(["sleep", "60"])
    seen["helper"] = helper
    called.set()


signal.signal(signal.SIGUSR1, lambda signum, frame: None)
signal.pthread_sigmask(signal.SIG_BLOCK, {getattr(signal, name) for name in BLOCKED})
starter = sorted(int(s) for s in signal.pthread_sigmask(signal.SIG_BLOCK, []))

# An endpoint of KIND whose callback is `callback`, and provoke(), which makes the worker run
# that callback once.
if KIND == "server":
    port = free_port()
    endpoint = velotrax.Server(LOOPBACK, port)
    endpoint.serverCallback = lambda text: (callback(text), bytearray(b"ok"))[1]
    endpoint.start()

    def provoke():
        with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
            peer.sendall(b"go\r\n")
            read_to_end(peer)

elif KIND == "listener":
    endpoint = velotrax.Listener([LOOPBACK])
    endpoint.listenCallback = callback
    endpoint.start()
    sender = velotrax.Broadcaster([LOOPBACK])
    sender.enableLoopback(True)

    def provoke():
        deadline = time.monotonic() + 10 * SLOW
        while not called.is_set() and time.monotonic() < deadline:
            sender.send("go")
            called.wait(0.1)

else:
    sink = socket.create_server((LOOPBACK, 0))
    endpoint = velotrax.Client(LOOPBACK, sink.getsockname()[1])
    endpoint.clientCallback = callback
    sink.settimeout(10 * SLOW)

    def provoke():
        endpoint.transmit(list(b"go\r\n"))
        conn, _ = sink.accept()
        with conn:
            read_request(conn)
            conn.sendall(b"ok")


provoke()
called.wait(10 * SLOW)
helper = seen["helper"]
# A program started from a callback ends on SIGTERM like one started by the program itself.
helper.terminate()
try:
    helper_status = helper.wait(10 * SLOW)
except subprocess.TimeoutExpired:
    helper.kill()
    helper_status = "still running after SIGTERM"
# The program collects a signal it blocked; no worker takes it first.
collected = None
if BLOCKED:
    os.kill(os.getpid(), signal.SIGUSR1)
    time.sleep(0.2)
    collected = signal.sigtimedwait({signal.SIGUSR1}, 5 * SLOW) is not None
result(starter=starter, callback=seen["mask"], helper_status=helper_status, collected=collected)
