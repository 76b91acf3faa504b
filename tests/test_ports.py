"""Ports outside 0 to 65535 are refused where an invalid address is, rather than taken modulo
65536 (70000 would otherwise reach port 4464)."""

import errno
import os
import socket
import threading

import pytest

import velotrax
from support import LOOPBACK, SLOW, exchange, fd_count

OUT_OF_RANGE = [-1, 65536, 70000, 2**31 - 1, -(2**31)]
INVALID_PORT = "client set endpoint create invalid port : " + os.strerror(errno.EINVAL)


@pytest.fixture
def wrapped_target():
    """A listener on the port that 70000 would wrap to, when it is free: a wrapped port shows as
    a connection there."""
    target = socket.socket()
    try:
        target.bind((LOOPBACK, 70000 & 0xFFFF))
    except OSError:
        target.close()
        yield None
        return
    target.listen()
    target.setblocking(False)
    yield target
    target.close()


def accepted(target):
    if target is None:
        return False
    try:
        target.accept()[0].close()
        return True
    except BlockingIOError:
        return False


@pytest.mark.parametrize("port", OUT_OF_RANGE)
def test_client_constructor_refuses(port):
    with pytest.raises(RuntimeError) as failure:
        velotrax.Client(LOOPBACK, port)
    assert str(failure.value) == INVALID_PORT


@pytest.mark.parametrize("port", OUT_OF_RANGE)
def test_set_endpoint_refuses_and_keeps_the_old_one(port, wrapped_target, collector):
    old = socket.create_server((LOOPBACK, 0))
    old.settimeout(10 * SLOW)
    client = velotrax.Client(LOOPBACK, old.getsockname()[1])
    client.timeout = 5
    replies, reports = collector(), collector()
    client.clientCallback, client.errorCallback = replies, reports
    with pytest.raises(RuntimeError) as failure:
        client.setEndpoint(LOOPBACK, port)
    assert str(failure.value) == INVALID_PORT
    client.transmit(list(b"ping"))
    conn = old.accept()[0]
    assert conn.recv(16) == b"ping"
    conn.sendall(b"pong")
    conn.close()
    assert replies.wait() == [list(b"pong")] and reports.items == []
    assert not accepted(wrapped_target)
    old.close()


@pytest.mark.parametrize("port", OUT_OF_RANGE)
def test_server_start_refuses(port):
    before = fd_count()
    server = velotrax.Server(LOOPBACK, port)
    server.serverCallback = lambda text: list(text.encode())
    with pytest.raises(RuntimeError) as failure:
        server.start()
    assert str(failure.value) == "server bind exception : " + os.strerror(errno.EINVAL)
    assert server.running is False
    del server
    assert fd_count() == before


def test_highest_port_serves():
    # The network namespace is private: the top port is free unless a test here holds it.
    server = velotrax.Server(LOOPBACK, 65535)
    server.serverCallback = lambda text: list(text.upper().encode())
    server.start()
    try:
        assert exchange(65535) == b"PING"
        done = threading.Event()
        got = []
        client = velotrax.Client(LOOPBACK, 65535)
        client.timeout = 5
        client.clientCallback = lambda reply: (got.append(bytes(reply)), done.set())
        client.errorCallback = lambda report: (got.append(report), done.set())
        client.transmit(list(b"top\r\n"))
        assert done.wait(10 * SLOW)
        assert got == [b"TOP"]
    finally:
        server.stop()
