"""The interpreter exits with a transmission to PORT under way (python exit_with_transmission.py
PORT SIGNAL_PORT LINGER): once the main thread is done it connects to SIGNAL_PORT, and its last
exit hook waits LINGER seconds, in which the peer answers."""

import atexit
import socket
import sys
import time

PORT, SIGNAL_PORT, LINGER = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])

# Registered before the module's own exit hook, so it runs after it: the interpreter is
# already exiting while this sleeps, and the peer answers in that time.
atexit.register(lambda: (time.sleep(LINGER), print("exit hooks done", flush=True)))
import velotrax

client = velotrax.Client("127.0.0.1", PORT)
client.timeout = 60
client.clientCallback = lambda reply: print("CALLBACK", reply, flush=True)
client.errorCallback = lambda text: print("CALLBACK", text, flush=True)
client.transmit(list(b"ping"))
time.sleep(0.3)
socket.create_connection(("127.0.0.1", SIGNAL_PORT)).close()
print("main done", flush=True)
