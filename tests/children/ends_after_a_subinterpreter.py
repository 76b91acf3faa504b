"""Each endpoint ends on its own worker once a subinterpreter has existed, and lets go of its
callbacks there; one RESULT line: what the Server's peer got and whether the Listener heard."""

import socket
import threading
import time

import velotrax
from child import result
from support import LOOPBACK, SLOW, free_port, read_to_end

from concurrent import interpreters

interpreters.create().close()

port = free_port()
servers = [velotrax.Server(LOOPBACK, port)]

def last_request(text):
    servers.clear()  # the last reference: the Server ends from its own callback
    return bytearray(b"bye")

servers[0].serverCallback = last_request
servers[0].errorCallback = lambda report: None
servers[0].start()
with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
    peer.sendall(b"x\r\n")
    reply = read_to_end(peer).decode()

listeners = [velotrax.Listener([LOOPBACK])]
heard = threading.Event()

def last_datagram(text):
    listeners.clear()
    heard.set()

listeners[0].listenCallback = last_datagram
listeners[0].errorCallback = lambda report: None
listeners[0].start()
broadcaster = velotrax.Broadcaster([LOOPBACK])
broadcaster.enableLoopback(True)
for _ in range(50):
    broadcaster.send("hello")
    if heard.wait(0.1 * SLOW):
        break

replied = threading.Event()
client = velotrax.Client(LOOPBACK, free_port())
client.errorCallback = lambda report: replied.set()
client.clientCallback = lambda data: replied.set()
client.transmit(list(b"refused\r\n"))
del client  # the transmission holds its callbacks and lets go of them on its own thread
replied.wait(10 * SLOW)
time.sleep(0.5)  # the workers end and let go of what they held
result(reply=reply, heard=heard.is_set())
