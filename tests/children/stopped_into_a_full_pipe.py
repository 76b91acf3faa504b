"""A stop whose line waits for room in a full, non-blocking standard output while another
thread ticks (python stopped_into_a_full_pipe.py PORT); says "stopping" then "ticks N" on
standard error."""

import os
import sys
import threading
import time

import velotrax
from child import fill_stdout

server = velotrax.Server("127.0.0.1", int(sys.argv[1]))
server.start()
# Standard output non-blocking, as an event loop may leave it, and full.
fill_stdout(keep_nonblocking=True)
ticks, stopped = [], threading.Event()

def tick():
    while not stopped.is_set() and len(ticks) < 1000:
        ticks.append(1)
        time.sleep(0.05)

threading.Thread(target=tick).start()
os.write(2, b"stopping\n")
server.stop()  # its line waits for room, without holding up the other thread
stopped.set()
os.write(2, b"ticks %d\n" % len(ticks))
