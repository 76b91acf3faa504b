"""A Server's reply to a peer that is gone, with SIGPIPE at its default disposition, which
would kill the process; one RESULT line: the reports."""

import signal
import socket
import threading
import time

import velotrax
from child import result
from support import LOOPBACK, SLOW, free_port

signal.signal(signal.SIGPIPE, signal.SIG_DFL)
reports = []
replied = threading.Event()
port = free_port()
server = velotrax.Server(LOOPBACK, port)

def answer(text):
    time.sleep(0.3)  # the peer is gone by now
    return bytearray(4_000_000)

server.serverCallback = answer
server.errorCallback = lambda report: (reports.append(report), replied.set())
server.start()
peer = socket.create_connection((LOOPBACK, port), timeout=10 * SLOW)
peer.sendall(b"hello\r\n")
peer.close()
replied.wait(10 * SLOW)
server.stop()
result(reports=reports)
