"""Fixtures only: free loopback ports, started servers that always stop, and collectors that
callbacks append to from worker threads. The helpers themselves are in support.py."""

import signal
import sys

import pytest

import velotrax
from support import LOOPBACK, Collector, free_port

# Signals that the suite's own tests send arrive, whatever mask the suite was started with.
signal.pthread_sigmask(signal.SIG_SETMASK, [])


@pytest.fixture
def collector():
    return Collector


@pytest.fixture
def port():
    return free_port()


@pytest.fixture
def start_server():
    """start_server(callback, errors) -> (started Server, its port); stopped after the test."""
    started = []

    def make(callback=None, errors=None, address=LOOPBACK, port=None):
        chosen = port if port is not None else free_port()
        server = velotrax.Server(address, chosen)
        if callback is not None:
            server.serverCallback = callback
        if errors is not None:
            server.errorCallback = errors
        server.start()
        started.append(server)
        return server, chosen

    yield make
    for server in started:
        if server.running:
            server.stop()


@pytest.fixture
def unraisable(monkeypatch):
    """Collects what reaches sys.unraisablehook."""
    seen = Collector()
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen((u.exc_type, str(u.exc_value))))
    return seen

