"""How the Server ends a connection. After the reply it shuts its side, so the peer sees the end
of the reply at once, then reads and drops whatever the peer still sends until the peer closes
or a bound passes: a close with bytes unread would reset the connection and destroy the part of
the reply still in flight. Lingering peers are drained beside the next exchanges."""

import os
import socket
import time

import pytest

from support import (
    LOOPBACK,
    SLOW,
    Holding,
    exchange,
    lingering_peer,
    lingers,
    read_to_end,
    server_end_open,
    server_ends_open,
    wait_until,
)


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


def test_a_lingering_peer_sees_the_reply_end_and_does_not_stall_the_next(start_server):
    holding = Holding()
    _, port = start_server(holding)
    with lingering_peer(port, holding) as idle:
        assert read_to_end(idle) == b"ok"
        assert lingers(idle)
        idle.sendall(b"still here")  # read and dropped; the server does not wait for it
        assert exchange(port) == b"ok"
        assert server_end_open(idle)  # served beside it, while it lingers


def test_a_lingering_peer_that_sends_without_end_is_cut_off(start_server):
    holding = Holding()
    _, port = start_server(holding)
    with lingering_peer(port, holding) as flood:
        assert read_to_end(flood) == b"ok"
        assert lingers(flood)
        # Past its 1 MiB the server stops reading this peer: the sending stalls once the buffers
        # between them are full, well before 32 MiB, and a send finds no room for a second.
        flood.settimeout(1.0 * SLOW)
        chunk, sent, stalled = b"z" * 65536, 0, False
        while sent < 64 << 20:
            try:
                sent += flood.send(chunk)
            except TimeoutError:
                stalled = True
                break
        assert stalled and sent < 32 << 20, f"{sent} bytes sent without a stall"
        # The time bound then ends the connection, and with what the peer still sends, as a reset.
        cut = None
        deadline = time.monotonic() + 15 * SLOW
        while cut is None and time.monotonic() < deadline:
            try:
                flood.send(chunk)
            except TimeoutError:
                pass
            except OSError as error:
                cut = error
        assert isinstance(cut, (ConnectionResetError, BrokenPipeError)), cut
    assert exchange(port) == b"ok"


def test_lingering_connections_are_bounded_in_number(start_server):
    holding = Holding()
    _, port = start_server(holding)
    peers, made = [], []
    try:
        for _ in range(100):
            peer = lingering_peer(port, holding)
            peers.append(peer)
            made.append(time.monotonic())
            assert read_to_end(peer) == b"ok"
        # All of them lingered; the older ones have made room for the newest 32, which still
        # linger unless their time bound (5 s) passed first, as on a slow machine it may.
        assert wait_until(lambda: sum(server_ends_open(peers)) <= 32, 2 * SLOW)
        began = time.monotonic()
        open_ends = server_ends_open(peers)
        ended = time.monotonic()
        assert open_ends[:68] == [False] * 68
        for index in range(68, 100):
            if ended - made[index] < 4:
                assert open_ends[index], (index, ended - made[index])
            elif began - made[index] > 7.5:
                assert not open_ends[index], (index, began - made[index])
    finally:
        for peer in peers:
            peer.close()
    assert exchange(port) == b"ok"


def test_a_lingering_connection_is_closed_after_its_time_bound(start_server):
    holding = Holding()
    _, port = start_server(holding)
    with lingering_peer(port, holding) as idle:
        assert read_to_end(idle) == b"ok"
        assert lingers(idle)
        # The peer keeps its side open and sends nothing more: the server's side goes once its
        # 5 s bound has passed, and not much later.
        assert wait_until(lambda: not server_end_open(idle), 15 * SLOW), "the lingering connection outlived its bound"
