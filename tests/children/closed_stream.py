"""Closes one standard descriptor (python closed_stream.py CLOSED PORT BARE_PORT), then makes
and uses every endpoint; each report goes to standard output (no errorCallback anywhere). Says
READY once serving; "quit" ends it, with one RESULT line: whether the closed number was taken at
each step."""

import os
import sys
import threading
import time

import velotrax
from child import notes_on_a_copy_of_stdout
from support import LOOPBACK, SLOW, free_port

note, result = notes_on_a_copy_of_stdout()
CLOSED, PORT, BARE_PORT = map(int, sys.argv[1:4])


def taken():
    try:
        os.fstat(CLOSED)
        return True
    except OSError:
        return False

refused = free_port()
os.close(CLOSED)
taken_at = {}
server = velotrax.Server(LOOPBACK, PORT)
bare = velotrax.Server(LOOPBACK, BARE_PORT)  # no serverCallback: each exchange is reported
taken_at["made"] = taken()
done = threading.Event()


def serve(text):
    if text == "quit":
        done.set()
        return bytearray(b"bye")
    if text != "hold":
        raise ValueError("internal detail")
    # While this connection is held open, each other endpoint opens what it needs and reports.
    taken_at["in the exchange"] = taken()
    listener = velotrax.Listener([LOOPBACK])
    listener.listenCallback = lambda text: 1 / 0
    listener.start()
    taken_at["listener"] = taken()
    sender = velotrax.Broadcaster([LOOPBACK])
    sender.enableLoopback(True)
    taken_at["broadcaster"] = taken()
    for _ in range(10):
        sender.send("heard")
        time.sleep(0.02)
    listener.stop()
    client = velotrax.Client(LOOPBACK, refused)
    client.transmit(list(b"x\r\n"))
    time.sleep(0.5)  # its worker reports the refused connection
    return bytearray(b"held")


server.serverCallback = serve
server.start()
bare.start()
taken_at["started"] = taken()
note("READY")
done.wait(60 * SLOW)
server.stop()
bare.stop()
result(taken_at=taken_at)
