"""An owner whose Server's callback reads the owner, collected while the worker is inside an
exchange; one RESULT line: what the peer got."""

import velotrax
from child import collected_mid_exchange, result
from support import LOOPBACK, free_port

class Owner:
    def __init__(self, port):
        self.prefix = b"re:"
        self.server = velotrax.Server(LOOPBACK, port)
        self.server.serverCallback = self.handle
        self.server.errorCallback = lambda text: print("REPORT", text, flush=True)
        self.server.start()

    def handle(self, text):
        return bytearray(self.prefix + text.encode())

port = free_port()
owner = Owner(port)
result(replies=collected_mid_exchange(port, globals(), "owner"))
