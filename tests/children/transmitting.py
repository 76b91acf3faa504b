"""A Client with a time-out of 1 s transmitting once to a peer on PORT (python transmitting.py
PORT); one RESULT line: the outcomes it got."""

import sys
import time

import velotrax
from child import notes_on_a_copy_of_stdout
from support import LOOPBACK, SLOW

note, result = notes_on_a_copy_of_stdout()
PORT = int(sys.argv[1])
client = velotrax.Client(LOOPBACK, PORT)
client.timeout = 1
outcomes = []
client.clientCallback = lambda reply: outcomes.append(bytes(reply).decode())
client.errorCallback = outcomes.append
client.transmit(list(b"hello\r\n"))
deadline = time.monotonic() + 30 * SLOW
while not outcomes and time.monotonic() < deadline:
    time.sleep(0.01)
time.sleep(0.2)  # a second outcome would come now
result(outcomes=outcomes)
