"""stop() while the worker is busy in its callback (python stopping.py server|listener); says
STOPPING just before the stop, then one RESULT line: what stop() gave, and running after it."""

import sys
import threading
import time

from child import notes_on_a_copy_of_stdout
from support import SLOW, start_busy

note, result = notes_on_a_copy_of_stdout()
KIND = sys.argv[1]

entered = threading.Event()


def busy(text):
    entered.set()
    time.sleep(0.8)  # still busy when stop() begins
    return bytearray(b"ok")


endpoint, peer = start_busy(KIND, busy)
entered.wait(10 * SLOW)
note("STOPPING")
try:
    endpoint.stop()
    outcome = "stopped"
except Exception as error:
    outcome = f"{type(error).__name__}: {error}"
result(outcome=outcome, running=endpoint.running)
