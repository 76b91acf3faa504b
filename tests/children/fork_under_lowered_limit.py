"""A child made with the module's descriptors at or past its soft limit (python
fork_under_lowered_limit.py FILLERS ROOM); one RESULT line: the copies it kept, and its own Server."""

import gc
import json
import os
import resource
import socket
import sys
import time
import warnings

# Forking a process that has threads warns; this child forks on purpose.
warnings.filterwarnings("ignore", category=DeprecationWarning)

import velotrax
from child import result
from support import LOOPBACK, SLOW, descriptor_links, free_port, talk

FILLERS, ROOM = map(int, sys.argv[1:3])


def ours_now():
    return descriptor_links(lambda link: link.startswith("socket:") or "eventfd" in link)


port = free_port()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
fillers = [os.open("/dev/null", os.O_RDONLY) for _ in range(FILLERS)]
server = velotrax.Server(LOOPBACK, port)
server.serverCallback = lambda text: bytearray(b"re:" + text.encode())
server.start()
time.sleep(0.1)
ours = ours_now()
for fd in fillers[:ROOM]:
    os.close(fd)
# The child is made with velotrax's numbers at or past its soft limit, so nothing can be put
# over them there.
resource.setrlimit(resource.RLIMIT_NOFILE, (min(ours), hard))
readable, writable = os.pipe()
pid = os.fork()
if pid == 0:
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    out = {"kept": [fd for fd, link in ours_now().items() if ours.get(fd) == link]}
    # Its own Server takes the freed numbers; letting go of the inherited one leaves it alone.
    fresh_port = free_port()
    fresh = velotrax.Server(LOOPBACK, fresh_port)
    fresh.serverCallback = lambda text: bytearray(b"fresh")
    fresh.start()
    del server
    gc.collect()
    out["fresh"] = talk(fresh_port, b"a\r\n")
    fresh.stop()
    os.write(writable, json.dumps(out).encode())
    os._exit(0)
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
os.close(writable)
got = json.loads(os.fdopen(readable).read() or "{}")
os.waitpid(pid, 0)
server.stop()
with socket.socket() as probe:
    probe.settimeout(5 * SLOW)
    got["after_stop"] = os.strerror(probe.connect_ex((LOOPBACK, port)))
result(**got)
