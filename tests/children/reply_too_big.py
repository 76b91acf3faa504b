"""A Client whose 64 MiB reply cannot become a list under a 400 MiB address-space limit; one
RESULT line: the outcomes it got."""

import resource
import socket
import threading
import time

import velotrax
from child import result
from support import LOOPBACK, SLOW, read_request

sink = socket.create_server((LOOPBACK, 0))
outcomes = []
done = threading.Event()
client = velotrax.Client(LOOPBACK, sink.getsockname()[1])
client.clientCallback = lambda reply: (outcomes.append(("reply", len(reply))), done.set())
client.errorCallback = lambda report: (outcomes.append(("report", report)), done.set())
# A list of 64 Mi ints needs 512 MiB of pointers alone.
resource.setrlimit(resource.RLIMIT_AS, (400 << 20, resource.getrlimit(resource.RLIMIT_AS)[1]))
client.transmit(list(b"big\r\n"))
sink.settimeout(10 * SLOW)
conn, _ = sink.accept()
with conn:
    read_request(conn)
    block = bytes(1 << 20)
    for _ in range(64):
        conn.sendall(block)
done.wait(30 * SLOW)
time.sleep(0.2)  # a second outcome would show by now
result(outcomes=outcomes)
