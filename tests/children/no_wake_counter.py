"""A Server made with the descriptor table full; one RESULT line: what the construction raised,
and the descriptors it left."""

import velotrax
from child import exhaust_descriptors, release_descriptors, result
from support import LOOPBACK, fd_count, free_port

port = free_port()
before = fd_count()
exhausted = exhaust_descriptors()
try:
    server = velotrax.Server(LOOPBACK, port)
    outcome = "constructed"
except RuntimeError as error:
    outcome = str(error)
release_descriptors(exhausted)
server = None
result(outcome=outcome, leaked=fd_count() - before)
