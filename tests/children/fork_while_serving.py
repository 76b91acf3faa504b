"""A fork while a Server, a Listener and Clients run; the child lets go of the parent's Server
(python fork_while_serving.py stop|drop), then uses each endpoint afresh. One RESULT line: what
the child and the parent saw."""

import json
import os
import signal
import socket
import sys
import threading
import time
import warnings

# Forking a process that has threads warns; this child forks on purpose.
warnings.filterwarnings("ignore", category=DeprecationWarning)

import velotrax
from child import result
from support import GROUP, LOOPBACK, SLOW, free_port, read_request, read_to_end

OPERATION = sys.argv[1]

port = free_port()
server = velotrax.Server(LOOPBACK, port)
server.serverCallback = lambda text: bytearray(b"re:" + text.encode())
server.start()

heard = []
listener = velotrax.Listener([LOOPBACK])
listener.listenCallback = heard.append
listener.start()


def hear(text, seconds):
    """Sends text to the group until the listener has heard it (bounded)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(LOOPBACK))
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            sender.sendto(text.encode(), (GROUP, 8080))
            time.sleep(0.05)
            if text in heard:
                return True
    return False


# Transmissions in flight at the fork: some held by a peer that has not answered yet...
sink = socket.create_server((LOOPBACK, 0), backlog=64)
held = velotrax.Client(LOOPBACK, sink.getsockname()[1])
held.timeout = 60
held_outcomes = []
held.clientCallback = lambda reply: held_outcomes.append(bytes(reply).decode())
held.errorCallback = held_outcomes.append
for _ in range(20):
    held.transmit(list(b"held\r\n"))

# ...and chains of exchanges with the server, starting and ending threads as the fork comes.
churning = threading.Event()
churning.set()
churned = []
churn = velotrax.Client(LOOPBACK, port)


def again(reply):
    churned.append(bytes(reply))
    if churning.is_set() and len(churned) < 5000:
        churn.transmit(list(b"churn\r\n"))


churn.clientCallback = again
churn.errorCallback = churned.append
for _ in range(4):
    churn.transmit(list(b"churn\r\n"))
time.sleep(0.3)

readable, writable = os.pipe()
pid = os.fork()
if pid == 0:
    # One line per step, so that a step that hangs still leaves the ones before it.
    def tell(**values):
        os.write(writable, (json.dumps(values) + "\n").encode())

    try:
        os.close(readable)
        began = time.monotonic()
        try:
            OPERATION
            tell(server_error=None)
        except Exception as error:
            tell(server_error=repr(error))
        tell(server_seconds=time.monotonic() - began)
        if "server" in globals():
            tell(server_running=server.running)

        began = time.monotonic()
        try:
            listener.stop()
            tell(listener_stop_error=None)
        except Exception as error:
            tell(listener_stop_error=repr(error))
        tell(listener_stop_seconds=time.monotonic() - began, listener_running=listener.running)
        try:
            listener.start()
            tell(listener_heard=hear("in the child", 5 * SLOW))
            listener.stop()
            tell(listener_restart_error=None)
        except Exception as error:
            tell(listener_restart_error=repr(error))

        replied = threading.Event()
        replies = []
        client = velotrax.Client(LOOPBACK, port)
        client.clientCallback = lambda reply: (replies.append(bytes(reply).decode()), replied.set())
        client.errorCallback = lambda text: (replies.append(text), replied.set())
        client.transmit(list(b"from the child\r\n"))
        replied.wait(10 * SLOW)
        tell(client=replies)
    except BaseException as error:
        tell(failure=repr(error))
    finally:
        os._exit(0)

os.close(writable)
deadline = time.monotonic() + 60 * SLOW
while time.monotonic() < deadline:
    ended, status = os.waitpid(pid, os.WNOHANG)
    if ended:
        status = os.waitstatus_to_exitcode(status)
        break
    time.sleep(0.05)
else:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    status = "hung"
child = {}
with os.fdopen(readable, "rb") as lines:
    for line in lines:
        child.update(json.loads(line))
churning.clear()

parent = {"child_status": status, "child": child, "server_running": server.running}
try:
    with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
        peer.sendall(b"after the fork\r\n")
        parent["reply"] = read_to_end(peer).decode()
except OSError as error:
    parent["reply"] = repr(error)
parent["listener_running"] = listener.running
parent["listener_heard"] = hear("in the parent", 5 * SLOW)

sink.settimeout(10 * SLOW)
for _ in range(20):
    conn, _ = sink.accept()
    with conn:
        conn.settimeout(10 * SLOW)
        read_request(conn)
        conn.sendall(b"answered")
deadline = time.monotonic() + 10 * SLOW
while len(held_outcomes) < 20 and time.monotonic() < deadline:
    time.sleep(0.02)
parent["held"] = held_outcomes
result(**parent)
