"""A daemon's helper: a child that closes every descriptor, opens files, then lets go of the
inherited endpoints (python daemon_fork.py stop|drop); one RESULT line: the files it lost."""

import gc
import json
import os
import sys
import time
import warnings

# Forking a process that has threads warns; this child forks on purpose.
warnings.filterwarnings("ignore", category=DeprecationWarning)

import velotrax
from child import result
from support import LOOPBACK, free_port

ACTION = sys.argv[1]
port = free_port()
server = velotrax.Server(LOOPBACK, port)
server.serverCallback = lambda text: bytearray(b"x")
server.start()
listener = velotrax.Listener([LOOPBACK])
listener.start()
time.sleep(0.1)
readable, writable = os.pipe()
pid = os.fork()
if pid == 0:
    # A daemon's helper: every descriptor it does not know closed, then files of its own, which
    # take the freed numbers, then the inherited endpoints let go.
    os.closerange(3, writable)
    os.closerange(writable + 1, 4096)
    files = [open("/proc/self/status", "rb") for _ in range(8)]
    try:
        if ACTION == "stop":
            server.stop()
            listener.stop()
        else:
            del server, listener
            gc.collect()
        failure = None
    except Exception as error:
        failure = repr(error)
    lost = []
    for each in files:
        try:
            if not os.readlink(f"/proc/self/fd/{each.fileno()}").endswith("/status"):
                lost.append(each.fileno())
        except OSError:
            lost.append(each.fileno())
    os.write(writable, json.dumps({"lost": lost, "failure": failure}).encode())
    os._exit(0)
os.close(writable)
got = json.loads(os.fdopen(readable).read())
os.waitpid(pid, 0)
server.stop()
listener.stop()
result(**got)
