"""The collector and the callback slots. A slot, and what reading it gives back, are visible to
the collector, so an owner whose endpoint's callbacks refer back to it is collected like any
cycle; and the collector stops a running worker before it empties the slots, so the exchange in
flight completes."""

import gc
import json
import socket
import subprocess
import sys
import weakref

import pytest

import velotrax
from child import NO_LEAK_CHECK, PRELUDE, child_env, in_child
from support import LOOPBACK, SLOW, exchange, fd_count, free_port

SLOTS = [
    ("Server", "serverCallback"),
    ("Server", "errorCallback"),
    ("Client", "clientCallback"),
    ("Client", "errorCallback"),
    ("Broadcaster", "errorCallback"),
    ("Listener", "listenCallback"),
    ("Listener", "errorCallback"),
]


class Owner:
    """Holds an endpoint whose slot calls, through what the slot read back, the owner's own
    method: prev = s.slot; s.slot = lambda v: prev(v)."""

    def __init__(self, cls_name, slot, started):
        self.port = free_port()
        cls = getattr(velotrax, cls_name)
        self.endpoint = cls(LOOPBACK, self.port) if cls_name in ("Server", "Client") else cls([LOOPBACK])
        setattr(self.endpoint, slot, self.handle)
        prev = getattr(self.endpoint, slot)
        setattr(self.endpoint, slot, lambda value: prev(value))
        if started:
            self.endpoint.start()

    def handle(self, value):
        return bytearray(b"chained")


def refused(port):
    with socket.socket() as peer:
        return peer.connect_ex((LOOPBACK, port)) != 0


@pytest.mark.parametrize(
    "cls_name, slot, started",
    [(c, s, False) for c, s in SLOTS] + [("Server", "serverCallback", True), ("Listener", "listenCallback", True)],
)
def test_owner_reached_through_a_slot_read_back_is_collected(cls_name, slot, started):
    gc.collect()
    before = fd_count()
    owner = Owner(cls_name, slot, started)
    port = owner.port
    if started and cls_name == "Server":
        assert exchange(port) == b"chained"
    ref = weakref.ref(owner)
    del owner
    gc.collect()
    assert ref() is None
    if started and cls_name == "Server":
        assert refused(port)
    assert fd_count() == before


def test_collector_lets_the_exchange_in_flight_complete():
    got = in_child(
        """
import types, weakref

def handle(me, text):
    return bytearray(b"re:" + text.encode())

# server -> slot -> bound method -> tuple -> server: the Server is the only object of the cycle
# that the collector can clear, so it is cleared first.
port = free_port()
server = velotrax.Server(LOOPBACK, port)
server.serverCallback = types.MethodType(handle, (server,))
server.errorCallback = lambda text: print("REPORT", text, flush=True)
server.start()
ref = weakref.ref(server)
replies = collected_mid_exchange(port, globals(), "server")
with socket.socket() as probe:
    refused = probe.connect_ex((LOOPBACK, port)) != 0
result(replies=replies, collected=ref() is None, refused=refused)
"""
    )
    assert got == {"replies": ["re:in flight"], "collected": True, "refused": True}


def test_collector_keeps_the_owner_whole_for_the_exchange_in_flight():
    # The cycle holds an owner whose attributes the callback reads. The collector stops the worker
    # before it clears any object of the cycle, so the exchange in flight still finds them.
    got = in_child(
        """
class Owner:
    def __init__(self, port):
        self.prefix = b"re:"
        self.server = velotrax.Server(LOOPBACK, port)
        self.server.serverCallback = self.handle
        self.server.errorCallback = lambda text: print("REPORT", text, flush=True)
        self.server.start()

    def handle(self, text):
        return bytearray(self.prefix + text.encode())

port = free_port()
owner = Owner(port)
result(replies=collected_mid_exchange(port, globals(), "owner"))
"""
    )
    assert got == {"replies": ["re:in flight"]}


BUSY_WHEN_RELEASED = """
import types
from concurrent import interpreters

# Once any subinterpreter has existed, a worker that outlives its object must still know that
# it lacks the interpreter lock when it lets go of the callbacks.
interpreters.create().close()
entered, finished = threading.Event(), threading.Event()

def handle(text):
    entered.set()
    time.sleep(22)  # longer than the bound, and than two of them
    finished.set()
    return bytearray(b"late")

class Sub(velotrax.Server):
    pass

port = free_port()
server = Sub(LOOPBACK, port) if {how!r} == "drop" else velotrax.Server(LOOPBACK, port)
server.serverCallback = handle
if {how!r} == "collection":
    # server -> errorCallback -> bound method -> tuple -> server; the worker holds only handle.
    server.errorCallback = types.MethodType(lambda me, report: None, (server,))
server.start()
peer = socket.create_connection((LOOPBACK, port), timeout=60)
peer.sendall(b"x\\r\\n")
entered.wait(10 * SLOW)
began = time.monotonic()
del server
gc.collect()
took = time.monotonic() - began
finished.wait(60)
reply = read_to_end(peer).decode()
time.sleep(0.5)  # the worker ends and lets go of what it held, on its own thread
result(took=took, reply=reply)
"""


def test_dropping_or_collecting_a_busy_server_waits_one_bound():
    # Both in parallel: each takes more than 20 s.
    children = {
        how: subprocess.Popen(
            [sys.executable, "-c", PRELUDE + BUSY_WHEN_RELEASED.format(how=how)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=child_env(NO_LEAK_CHECK),
        )
        for how in ("drop", "collection")
    }
    for how, child in children.items():
        out, err = child.communicate(timeout=120 * SLOW)
        assert child.returncode == 0, (how, child.returncode, out[-2000:], err[-4000:])
        got = json.loads([line for line in out.splitlines() if line.startswith("RESULT ")][-1][7:])
        # The documented bound is 10 s; waiting it once per place the object ends took 20.
        assert got["took"] < 15, (how, got)
        assert got["reply"] == "late", (how, got)


# --- callbacks that refer back to their owner ----------------------------------------------------


class MethodOwner:
    """Holds an endpoint whose callbacks are its own bound methods: a reference cycle through
    the endpoint that only the collector can break."""

    def __init__(self, kind):
        self.port = free_port()
        if kind.endswith("server"):
            self.endpoint = velotrax.Server(LOOPBACK, self.port)
            self.endpoint.serverCallback = self.handle
        elif kind.endswith("listener"):
            self.endpoint = velotrax.Listener([LOOPBACK])
            self.endpoint.listenCallback = self.hear
        elif kind == "broadcaster":
            self.endpoint = velotrax.Broadcaster([LOOPBACK])
        else:
            self.endpoint = velotrax.Client(LOOPBACK, self.port)
            self.endpoint.clientCallback = self.hear
        self.endpoint.errorCallback = self.hear
        if kind.startswith("started"):
            self.endpoint.start()

    def handle(self, text):
        return bytearray(b"ok")

    def hear(self, value):
        pass


def release(owner):
    """Breaks an owner's cycle by hand, for a collector that could not."""
    endpoint = owner.endpoint
    if getattr(endpoint, "running", False):
        endpoint.stop()
    for slot in ("serverCallback", "listenCallback", "clientCallback", "errorCallback"):
        if hasattr(endpoint, slot):
            setattr(endpoint, slot, None)


@pytest.mark.parametrize(
    "kind, count",
    [
        ("server", 20),
        ("started server", 3),
        ("listener", 20),
        ("started listener", 3),
        ("broadcaster", 200),
        ("client", 20),
    ],
)
def test_owner_referred_to_by_its_callbacks_is_collected(kind, count):
    gc.collect()
    before = fd_count()
    owners = [MethodOwner(kind) for _ in range(count)]
    ports = [owner.port for owner in owners]
    if kind == "started server":
        assert [exchange(port) for port in ports] == [b"ok"] * count
    refs = [weakref.ref(owner) for owner in owners]
    del owners

    gc.collect()
    alive = [ref() for ref in refs if ref() is not None]
    try:
        assert alive == [], f"{len(alive)} of {count} owners outlived the collection"
        if kind == "started server":
            assert [port for port in ports if not refused(port)] == []
        assert fd_count() == before
    finally:
        for owner in alive:
            release(owner)
        del alive
        gc.collect()
