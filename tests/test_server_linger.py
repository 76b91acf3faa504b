"""How the Server ends a connection. After the reply it shuts its side, so the peer sees the end
of the reply at once, then reads and drops whatever the peer still sends until the peer closes
or a bound passes: a close with bytes unread would reset the connection and destroy the part of
the reply still in flight. Lingering peers are drained beside the next exchanges."""

import os
import socket
import time

import pytest

from support import LOOPBACK, SLOW, exchange, fd_count, read_to_end


def connect(port):
    return socket.create_connection((LOOPBACK, port), timeout=20 * SLOW)


@pytest.mark.parametrize(
    "reply_size, first, late",
    [
        (13, b"ping\r\n", b"next\r\n"),
        (4_000_000, b"ping\r\n", b"!"),
        # A request ends with a 1024-byte piece that ends in CR LF; what follows it is not read.
        (13, b"p" * 1022 + b"\r\n" + b"more\r\n" * 1000, b""),
        (4_000_000, b"p" * 1022 + b"\r\n" + b"x" * 3000, b"y" * 3000),
        (4 << 20, b"p" * 1022 + b"\r\n" + b"x" * 50_000, b""),
    ],
    ids=["late-request", "late-byte-big-reply", "queued-behind", "queued-and-late", "queued-big-reply"],
)
def test_bytes_after_the_request_do_not_reset_the_reply(start_server, reply_size, first, late):
    reply = bytearray(os.urandom(reply_size))
    _, port = start_server(lambda text: reply)
    with connect(port) as peer:
        peer.sendall(first)
        time.sleep(0.05)
        if late:
            peer.sendall(late)
        assert read_to_end(peer) == reply


def test_a_peer_that_keeps_its_side_open_sees_the_reply_end_and_does_not_stall_the_next(start_server):
    _, port = start_server(lambda text: bytearray(b"re:" + text.encode()))
    with connect(port) as idle:
        idle.sendall(b"first\r\n")
        assert read_to_end(idle) == b"re:first"
        idle.sendall(b"still here")  # read and dropped; the server does not wait for it
        assert exchange(port, b"second\r\n") == b"re:second"


def test_a_peer_that_sends_without_end_is_cut_off(start_server):
    _, port = start_server(lambda text: bytearray(b"ok"))
    with connect(port) as flood:
        flood.sendall(b"go\r\n")
        assert read_to_end(flood) == b"ok"
        chunk = b"z" * 65536
        cut = None
        for _ in range(1024):  # 64 MiB at most, far past the server's bound
            try:
                flood.sendall(chunk)
            except OSError as error:
                cut = error
                break
        assert isinstance(cut, (ConnectionResetError, BrokenPipeError)), cut
    assert exchange(port) == b"ok"


def test_lingering_connections_are_bounded_in_number(start_server):
    _, port = start_server(lambda text: bytearray(b"ok"))
    before = fd_count()
    peers = []
    try:
        for _ in range(100):
            peer = connect(port)
            peers.append(peer)
            peer.sendall(b"hold\r\n")
            assert read_to_end(peer) == b"ok"
        # Our 100 sockets, and at most a bounded few still open on the server's side.
        assert fd_count() - before <= 100 + 32
    finally:
        for peer in peers:
            peer.close()
    assert exchange(port) == b"ok"


def test_a_lingering_connection_is_closed_after_its_time_bound(start_server):
    _, port = start_server(lambda text: bytearray(b"ok"))
    before = fd_count()
    with connect(port) as idle:
        idle.sendall(b"stay\r\n")
        assert read_to_end(idle) == b"ok"
        # The peer keeps its side open and sends nothing: the server's side goes once its 5 s
        # bound has passed, and not much later.
        deadline = time.monotonic() + 15 * SLOW
        while fd_count() > before + 1 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert fd_count() == before + 1, "the lingering connection outlived its bound"
