"""stop() while the worker is busy in its callback (python stopping.py server|listener); says
STOPPING just before the stop, then one RESULT line: what stop() gave, and running after it."""

import socket
import sys
import threading
import time

import velotrax
from child import notes_on_a_copy_of_stdout
from support import LOOPBACK, MULTICAST_PORT, SLOW, free_port

note, result = notes_on_a_copy_of_stdout()
KIND = sys.argv[1]

entered = threading.Event()


def busy(text):
    entered.set()
    time.sleep(0.8)  # still busy when stop() begins
    return bytearray(b"ok")


if KIND == "server":
    port = free_port()
    endpoint = velotrax.Server(LOOPBACK, port)
    endpoint.serverCallback = busy
    endpoint.start()
    peer = socket.create_connection((LOOPBACK, port), timeout=30 * SLOW)
    peer.sendall(b"x\r\n")
else:
    endpoint = velotrax.Listener([LOOPBACK])
    endpoint.listenCallback = busy
    endpoint.start()
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.sendto(b"x", (LOOPBACK, MULTICAST_PORT))
entered.wait(10 * SLOW)
note("STOPPING")
try:
    endpoint.stop()
    outcome = "stopped"
except Exception as error:
    outcome = f"{type(error).__name__}: {error}"
result(outcome=outcome, running=endpoint.running)
