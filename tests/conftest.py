"""Shared fixtures: free loopback ports, started servers that always stop, and collectors
that callbacks append to from worker threads."""

import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velotrax

LOOPBACK = "127.0.0.1"
# Under a sanitizer everything runs several times slower; waits scale with it.
SLOW = 4.0 if os.environ.get("VELOTRAX_SANITIZED") else 1.0


class Collector:
    """Thread-safe list for callbacks; tests wait on it with a bounded time."""

    def __init__(self):
        self.items = []
        self._cond = threading.Condition()

    def __call__(self, item):
        with self._cond:
            self.items.append(item)
            self._cond.notify_all()

    def wait(self, count=1, timeout=10.0):
        """The items once there are at least count of them, or whatever came within timeout."""
        with self._cond:
            self._cond.wait_for(lambda: len(self.items) >= count, timeout * SLOW)
            return list(self.items)

    def settle(self, quiet=0.3):
        """The items once none has arrived for quiet seconds (bounded)."""
        deadline = time.monotonic() + 20 * SLOW
        with self._cond:
            seen = -1
            while len(self.items) != seen and time.monotonic() < deadline:
                seen = len(self.items)
                self._cond.wait(quiet * SLOW)
            return list(self.items)


@pytest.fixture
def collector():
    return Collector


def read_to_end(sock):
    """Everything the peer sends until it closes."""
    parts = []
    while chunk := sock.recv(65536):
        parts.append(chunk)
    return b"".join(parts)


def exchange(port, request=b"ping\r\n", timeout=30.0):
    """One request over a raw socket; the reply is what arrives before the server closes."""
    with socket.create_connection((LOOPBACK, port), timeout=timeout * SLOW) as sock:
        sock.sendall(request)
        return read_to_end(sock)


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def pick_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


@pytest.fixture
def port():
    return pick_port()


@pytest.fixture
def start_server():
    """start_server(callback, errors) -> (started Server, its port); stopped after the test."""
    started = []

    def make(callback=None, errors=None, address=LOOPBACK, port=None):
        chosen = port if port is not None else pick_port()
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


def run_python(code, timeout=60, env=None):
    """Runs code in a fresh interpreter that imports the module under test."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout * SLOW,
        env={**os.environ, **(env or {})},
    )
