"""SIGINT while stop() waits for a worker busy in its callback (python interrupt_during_stop.py
server|listener); one RESULT line: what stop() raised, how long it took, and how the exchange
ended."""

import os
import signal
import sys
import threading
import time

from child import result
from support import SLOW, Slow, read_to_end, start_busy

KIND = sys.argv[1]

# What a program started from a terminal gets; from a background job, nohup or cron
# it inherits SIGINT ignored, and the interpreter then sets no handler of its own.
signal.signal(signal.SIGINT, signal.default_int_handler)
slow = Slow(4 * SLOW)
endpoint, peer = start_busy(KIND, slow)
assert slow.entered.wait(10 * SLOW)

threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
began = time.monotonic()
try:
    endpoint.stop()
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except RuntimeError as error:
    outcome = str(error)
seconds = time.monotonic() - began
slow.release.set()
# The worker finishes on its own.
reply = read_to_end(peer).decode() if KIND == "server" else None
result(outcome=outcome, seconds=seconds, running=endpoint.running, reply=reply)
