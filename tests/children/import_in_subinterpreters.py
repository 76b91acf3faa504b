"""The import tried in a legacy and in an isolated subinterpreter while the main interpreter's
Server runs; one RESULT line: what each import gave, and what the main interpreter's endpoints
did after."""

import os
import socket
import threading

import velotrax
from child import result
from support import LOOPBACK, SLOW, free_port, read_to_end

import _testcapi
from concurrent import interpreters

port = free_port()
server = velotrax.Server(LOOPBACK, port)
server.serverCallback = lambda text: bytearray(b"main:" + text.encode())
server.start()

# A legacy subinterpreter, as embedding applications make; it ends before the exchanges below.
r, w = os.pipe()
legacy = f'''
import os
try:
    import velotrax
    outcome = "imported"
except ImportError as error:
    outcome = "ImportError: " + str(error)
os.write({w}, outcome.encode())
'''
status = _testcapi.run_in_subinterp(legacy)
os.close(w)
legacy_outcome = os.read(r, 4096).decode()
os.close(r)

isolated = interpreters.create()
try:
    isolated.exec("import velotrax")
    isolated_outcome = "imported"
except interpreters.ExecutionFailed as failure:
    isolated_outcome = failure.excinfo.type.__name__ + ": " + failure.excinfo.msg
finally:
    isolated.close()

with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
    peer.sendall(b"after\r\n")
    reply = read_to_end(peer).decode()
replies = []
done = threading.Event()
client = velotrax.Client(LOOPBACK, port)
client.clientCallback = lambda data: (replies.append(bytes(data).decode()), done.set())
client.transmit(list(b"client\r\n"))
done.wait(10 * SLOW)
server.stop()
result(status=status, legacy=legacy_outcome, isolated=isolated_outcome, reply=reply, client=replies)
