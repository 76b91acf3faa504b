"""A fork while a worker's report waits in its write to a full standard output (python
fork_over_held_output_lock.py PORT); the child's stop writes a line of its own."""

import os
import socket
import sys
import time
import warnings
import velotrax
from child import fill_stdout

warnings.filterwarnings("ignore", category=DeprecationWarning)  # the fork is on purpose

port = int(sys.argv[1])
server = velotrax.Server("127.0.0.1", port)
server.start()
# Standard output full to the byte: the worker's next report waits in its write.
fill_stdout()
peer = socket.create_connection(("127.0.0.1", port))
peer.sendall(b"partial")
peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, bytes([1, 0, 0, 0, 0, 0, 0, 0]))
peer.close()  # reset: a report without errorCallback, written while the pipe is full
time.sleep(0.5)
pid = os.fork()
if pid == 0:
    server.stop()  # writes its own line
    os.write(2, b"child stopped\n")
    os._exit(0)
os.write(2, b"forked\n")
_, status = os.waitpid(pid, 0)
server.stop()
os.write(2, b"child status %d\n" % status)
