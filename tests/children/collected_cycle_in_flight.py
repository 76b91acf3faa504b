"""A Server that is the one object the collector can clear of its cycle, collected while its
worker is inside an exchange; one RESULT line: what the peer got, and whether the Server went."""

import socket
import types
import weakref

import velotrax
from child import collected_mid_exchange, result
from support import LOOPBACK, free_port

def handle(me, text):
    return bytearray(b"re:" + text.encode())

# server -> slot -> bound method -> tuple -> server: the Server is the only object of the cycle
# that the collector can clear, so it is cleared first.
port = free_port()
server = velotrax.Server(LOOPBACK, port)
server.serverCallback = types.MethodType(handle, (server,))
server.errorCallback = lambda text: print("REPORT", text, flush=True)
server.start()
ref = weakref.ref(server)
replies = collected_mid_exchange(port, globals(), "server")
with socket.socket() as probe:
    refused = probe.connect_ex((LOOPBACK, port)) != 0
result(replies=replies, collected=ref() is None, refused=refused)
