"""An endpoint's start under an address-space limit with no room for a thread's stack (python
failed_thread_start.py server|listener); one RESULT line: what start() raised, whether the
endpoint was left stopped, its descriptors and port free, and whether it serves once started
without the limit."""

import resource
import socket
import sys
import time

import velotrax
from child import result
from support import LOOPBACK, SLOW, fd_count, free_port, read_to_end

KIND = sys.argv[1]


def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

port = free_port()
heard = []
if KIND == "server":
    endpoint = velotrax.Server(LOOPBACK, port)
    endpoint.serverCallback = lambda text: bytearray(b"re:" + text.encode())
else:
    endpoint = velotrax.Listener([LOOPBACK])
    endpoint.listenCallback = heard.append
before = fd_count()

# Room for small allocations, none for a thread's stack.
limit = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + 256 * 1024, limit[1]))
try:
    endpoint.start()
    error = None
except Exception as raised:
    error = type(raised).__name__
finally:
    resource.setrlimit(resource.RLIMIT_AS, limit)
running = endpoint.running
leaked = fd_count() - before
port_free = None
if KIND == "server":
    try:
        with socket.socket() as probe:
            probe.bind((LOOPBACK, port))
            probe.listen()
        port_free = True
    except OSError:
        port_free = False

endpoint.start()
if KIND == "server":
    with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
        peer.sendall(b"later\r\n")
        served = read_to_end(peer).decode() == "re:later"
else:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        deadline = time.monotonic() + 5 * SLOW
        while not heard and time.monotonic() < deadline:
            sender.sendto(b"later", (LOOPBACK, 8080))
            time.sleep(0.05)
    served = heard[:1] == ["later"]
endpoint.stop()
result(error=error, running=running, leaked=leaked, port_free=port_free, served=served)
