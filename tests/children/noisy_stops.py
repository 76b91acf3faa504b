"""Servers started and stopped CYCLES times while a timer's signal interrupts every write of
their lines (python noisy_stops.py CYCLES PORT)."""

import signal
import sys

import velotrax

CYCLES, PORT = int(sys.argv[1]), int(sys.argv[2])

signal.signal(signal.SIGALRM, lambda *_: None)
signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
for _ in range(CYCLES):
    server = velotrax.Server("127.0.0.1", PORT)
    server.start()
    server.stop()  # two lines: "wake_fd written: 8", then the worker's "GOT WAKE EVENT"
signal.setitimer(signal.ITIMER_REAL, 0)
