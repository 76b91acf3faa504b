"""The torture run's process under test (tools/torture/subject.py) in the situations its
schedule puts it in, with one Server (python torture_subject.py SCENARIO ARGS):
- fork-beside-subinterpreter legacy|isolated FORKS: callbacks fork while the main thread runs
  subinterpreters; RESULT: how each forked child ended, and what the peers got;
- start-after-own-drop: a callback drops its own Server while a large reply is still to go out,
  then the slot is started again; RESULT: what the start answered, and what a peer then gets."""

import collections
import os
import socket
import sys
import threading
import time
import warnings

# The subject forks a process that has threads on purpose.
warnings.filterwarnings("ignore", category=DeprecationWarning)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "torture"))

import subject
from child import reaped, result
from support import LOOPBACK, SLOW, free_port, read_to_end, talk

SCENARIO = sys.argv[1]

events, driver_end = socket.socketpair()
threading.Thread(target=lambda: read_to_end(driver_end), daemon=True).start()
port = free_port()
tested = subject.Subject(events, {"ports": [port], "error_modes": ["none"], "faults": None})
tested.cmd_start({"k": 0})


if SCENARIO == "fork-beside-subinterpreter":
    kind, forks = sys.argv[2], int(sys.argv[3])
    replies = collections.Counter()

    def peers():
        for n in range(forks):
            with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
                peer.sendall(f"R f{n} fork 16 0 ~\r\n".encode())
                replies["answered" if read_to_end(peer) else "empty"] += 1

    forking = threading.Thread(target=peers)
    forking.start()
    deadline = time.monotonic() + 120 * SLOW
    while forking.is_alive() and time.monotonic() < deadline:
        tested.cmd_subinterp({"kind": kind, "import": False})
    forking.join(10 * SLOW)
    statuses = collections.Counter(str(reaped(pid, still="hung")) for pid in list(tested.children))
    tested.cmd_stop({"k": 0})
    result(ended=dict(statuses), replies=dict(replies))
else:
    size = 32 * 1024 * 1024  # far more than loopback buffers: the worker waits to send it
    with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
        peer.sendall(f"R d drop {size} 0 ~\r\n".encode())
        first = peer.recv(65536)  # the callback has run: its Server is dropped
        started = {}
        starting = threading.Thread(target=lambda: started.update(tested.cmd_start({"k": 0})))
        starting.start()
        time.sleep(1)  # the start meets the old worker, still sending
        reply = first + read_to_end(peer)
    starting.join(40 * SLOW)
    after = talk(port, b"R a ok 4 0 ~\r\n")
    tested.cmd_stop({"k": 0})
    result(failed=started.get("failed"), reply=len(reply) > size, after=after)
