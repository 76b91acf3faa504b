"""A Server given requests of SIZES bytes, each from a peer process of its own, then small ones
(python huge_requests.py PORT SIZE...); one RESULT line: the sizes it saw, and how many MiB more
were resident once the large exchanges were over."""

import os
import subprocess
import sys

import velotrax
from child import result

PORT, SIZES = int(sys.argv[1]), [int(size) for size in sys.argv[2:]]


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


PEER = """
import socket
import sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30) as peer:
    peer.sendall(b"x" * int(sys.argv[2]) + b"\\r\\n")
    while peer.recv(65536):
        pass
"""


def from_a_peer_process(size):
    # From a process of its own, so that the peer's memory is not counted as the server's.
    subprocess.run([sys.executable, "-c", PEER, str(PORT), str(size)], check=True, timeout=60)


sizes = []
server = velotrax.Server("127.0.0.1", PORT)
server.serverCallback = lambda text: sizes.append(len(text)) or list(b"ok")
server.start()
from_a_peer_process(5)
before = resident()
for size in SIZES:
    from_a_peer_process(size)
for _ in range(3):
    from_a_peer_process(5)  # the large exchanges are over once these are served
grown = resident() - before
server.stop()
result(sizes=sizes, grown=grown / (1 << 20))
