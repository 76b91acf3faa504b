"""The collector and the callback slots. A slot, and what reading it gives back, are visible to
the collector, so an owner whose endpoint's callbacks refer back to it is collected like any
cycle; and the collector stops a running worker before it empties the slots, so the exchange in
flight completes."""

import gc
import socket
import subprocess
import weakref

import pytest

import velotrax
from child import NO_LEAK_CHECK, child_argv, child_env, in_child, result_of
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
    got = in_child("collected_cycle_in_flight")
    assert got == {"replies": ["re:in flight"], "collected": True, "refused": True}


def test_collector_keeps_the_owner_whole_for_the_exchange_in_flight():
    # The cycle holds an owner whose attributes the callback reads. The collector stops the worker
    # before it clears any object of the cycle, so the exchange in flight still finds them.
    got = in_child("collected_owner_in_flight")
    assert got == {"replies": ["re:in flight"]}


def test_dropping_or_collecting_a_busy_server_waits_one_bound():
    # Both in parallel: each takes more than 20 s.
    children = {
        how: subprocess.Popen(
            child_argv("busy_when_released", how),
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
        got = result_of(out)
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
