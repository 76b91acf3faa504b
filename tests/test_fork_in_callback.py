"""fork() inside a callback. The child is a copy of the worker's thread alone: it must send
nothing, close its copies of the descriptors and end, leaving the exchange and the endpoint to
the parent."""

import errno
import os

from child import in_child

SCENARIO = """
KIND = {kind!r}
forked = []

def fork_here(value):
    pid = os.fork()
    if pid == 0:
        return bytearray(b"<from child>")  # the child goes back into the worker
    forked.append(pid)
    time.sleep(0.2)  # room for the child to do whatever it would
    return bytearray(b"<from parent>")

def reap(pid):
    deadline = time.monotonic() + 10 * SLOW
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "still running"

out = {{}}
if KIND == "server":
    port = free_port()
    server = velotrax.Server(LOOPBACK, port)
    server.serverCallback = fork_here
    server.start()
    with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
        peer.sendall(b"fork\\r\\n")
        out["reply"] = read_to_end(peer).decode()
    out["child"] = reap(forked[0])
    server.serverCallback = lambda text: bytearray(b"parent again")
    with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
        peer.sendall(b"again\\r\\n")
        out["again"] = read_to_end(peer).decode()
    server.stop()
    with socket.socket() as probe:
        out["after_stop"] = os.strerror(probe.connect_ex((LOOPBACK, port)))
else:
    heard = []
    listener = velotrax.Listener([LOOPBACK])
    listener.listenCallback = lambda text: (heard.append(text), text == "fork" and fork_here(text))
    listener.start()
    sender = velotrax.Broadcaster([LOOPBACK])
    sender.enableLoopback(True)
    deadline = time.monotonic() + 10 * SLOW
    while not forked and time.monotonic() < deadline:
        sender.send("fork")
        time.sleep(0.1)
    out["child"] = reap(forked[0])
    deadline = time.monotonic() + 10 * SLOW
    while "after" not in heard and time.monotonic() < deadline:
        sender.send("after")
        time.sleep(0.1)
    out["heard_after"] = "after" in heard
    listener.stop()
result(**out)
"""


def test_fork_in_server_callback_leaves_the_exchange_to_the_parent():
    got = in_child(SCENARIO.format(kind="server"))
    assert got["reply"] == "<from parent>", got
    assert got["child"] == 0, got
    assert got["again"] == "parent again", got
    assert got["after_stop"] == os.strerror(errno.ECONNREFUSED), got


def test_fork_in_listen_callback_leaves_the_group_to_the_parent():
    got = in_child(SCENARIO.format(kind="listener"))
    assert got["child"] == 0, got
    assert got["heard_after"] is True, got
