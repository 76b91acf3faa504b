"""A Server exchange on a connection whose descriptor is above 1024 (poll, not select, must
wait on it); one RESULT line: the lowest number free before, the bytes the peer got, the
reports; lowest_free is None where the limit cannot be raised."""

import os
import resource
import socket
import time

import velotrax
from child import result


soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft < 2048:
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (2048, max(hard, 2048)))
    except (ValueError, OSError):
        result(lowest_free=None)
        raise SystemExit(0)
held = []
for _ in range(1100):
    held.append(os.open("/dev/null", os.O_RDONLY))
    if held[-1] >= 1024:
        break
probe = os.open("/dev/null", os.O_RDONLY)
os.close(probe)

reports = []
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
server = velotrax.Server("127.0.0.1", port)
server.serverCallback = lambda text: bytearray(2 << 20)
server.errorCallback = reports.append
server.start()
with socket.socket() as peer:
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    peer.settimeout(20)
    peer.connect(("127.0.0.1", port))
    time.sleep(0.3)  # the server meets an empty connection and must wait for it to become readable
    peer.sendall(b"big\r\n")
    time.sleep(0.3)  # and a full send buffer, so it must wait to write
    received = 0
    while chunk := peer.recv(65536):
        received += len(chunk)
server.stop()
result(lowest_free=probe, received=received, reports=reports)
