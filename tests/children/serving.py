"""A Server that answers "re:" and the request (python serving.py PORT), until the test ends it;
says READY once started."""

import sys
import time

import velotrax
from child import notes_on_a_copy_of_stdout
from support import LOOPBACK, SLOW

note, result = notes_on_a_copy_of_stdout()

server = velotrax.Server(LOOPBACK, int(sys.argv[1]))
server.serverCallback = lambda text: bytearray(b"re:" + text.encode())
server.start()
note("READY")
time.sleep(60 * SLOW)  # until the test ends it
