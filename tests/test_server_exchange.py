"""One request, one reply per connection: framing, replies, time-outs and the reports of every
failed exchange, seen from raw socket peers on loopback."""

import errno
import os
import socket
import threading
import time
from types import SimpleNamespace

import pytest

from child import in_child
from support import LOOPBACK, SLOW, exchange, read_to_end

CAST_ERROR = "Server exception: Unable to cast Python instance of type <class '{}'>"


def connect(port, timeout=10.0):
    peer = socket.create_connection((LOOPBACK, port), timeout=timeout * SLOW)
    # Each send its own segment, so a pause between two sends gives the server two reads.
    peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return peer


@pytest.fixture
def served(start_server, collector):
    """A server that records each request and replies with it in upper case."""
    seen, errors = collector(), collector()

    def upper(text):
        seen(text)
        return list(text.upper().encode())

    server, port = start_server(upper, errors)
    return SimpleNamespace(server=server, port=port, seen=seen, errors=errors)


@pytest.fixture
def gate():
    """Holds a slow callback until the test opens it; always opened at teardown."""
    event = threading.Event()
    yield event
    event.set()


# segments sent with a pause between them; then "shut" (end sending), "close", or just read.
FRAMING = [
    pytest.param([b"ping\r\n"], None, "ping", id="word-and-terminator"),
    pytest.param([b"ping\r", b"\n"], None, "ping", id="terminator-split-across-reads"),
    pytest.param([b"one\r\ntwo\r\n"], None, "one\r\ntwo", id="two-lines-in-one-segment"),
    pytest.param([b"one\r\ntw", b"o\r\n"], None, "one\r\ntwo", id="terminator-hidden-then-later-end"),
    pytest.param([b"hello"], "shut", "hel", id="no-terminator-then-shutdown"),
    pytest.param([], "shut", "", id="connect-and-shutdown-at-once"),
    pytest.param([], "close", "", id="connect-and-close-at-once"),
    pytest.param([b"\r\n"], None, "", id="only-terminator"),
    pytest.param([b"abcd\0xy\r\n"], "shut", "ab", id="nul-drops-rest-of-read"),
    pytest.param([b"ab\0zz", b"cd\r\n"], None, "abcd", id="nul-then-more-in-later-read"),
    pytest.param(["grüße €\r\n".encode()], None, "grüße €", id="utf8-text"),
    pytest.param([b"x" * 5000 + b"\r\n"], None, "x" * 5000, id="request-over-many-reads"),
    pytest.param([b"x" * (3 << 20) + b"\r\n"], None, "x" * (3 << 20), id="request-of-megabytes"),
    # One segment read at once is still framed in 1024-byte pieces.
    pytest.param([b"a" * 1024 + b"b\0zz\r\n"], "shut", "a" * 1023, id="nul-in-second-piece-of-one-read"),
    pytest.param([b"a" * 1022 + b"\r\n" + b"after"], None, "a" * 1022, id="end-of-first-piece-drops-the-rest"),
    pytest.param([b"a" * 1023 + b"\r\n"], None, "a" * 1023, id="terminator-across-pieces-of-one-read"),
]


@pytest.mark.parametrize("segments, end, text", FRAMING)
def test_request_framing(served, segments, end, text):
    with connect(served.port) as peer:
        for index, segment in enumerate(segments):
            if index:
                time.sleep(0.3 * SLOW)
            peer.sendall(segment)
        if end == "close":
            peer.close()
            assert served.seen.wait(1) == [text]
        else:
            if end == "shut":
                peer.shutdown(socket.SHUT_WR)
            assert read_to_end(peer) == text.upper().encode()
    # The next exchange also proves that nothing was reported for this one.
    assert exchange(served.port, b"ok\r\n") == b"OK"
    assert served.seen.items == [text, "ok"]
    assert served.errors.items == []


@pytest.mark.skipif(os.environ.get("VELOTRAX_SANITIZED") in ("address", "thread"),
                    reason="the sanitizers' allocators keep freed memory")
@pytest.mark.parametrize("mib", [(96,), (12, 24)], ids=["96", "12-then-24"])
def test_large_requests_give_their_memory_back(port, mib):
    # The server keeps its request memory between exchanges only up to 8 MiB. Sizes between 8
    # and 32 MiB are where the allocator itself would keep freed blocks for later.
    sizes = [m << 20 for m in mib]
    got = in_child("huge_requests", port, *sizes, timeout=120)
    seen, grown = got["sizes"], got["grown"]
    assert seen == [5, *sizes, 5, 5, 5]
    assert grown < 8, f"{grown:.1f} MiB still resident after requests of {mib} MiB"


# Where a character above ASCII sits decides nothing: the check of each block must see every
# byte of it.
NON_ASCII_OFFSETS = [*range(0, 200), *range(1000, 1100)]


def test_a_character_above_ascii_is_seen_at_every_offset(start_server):
    seen = []
    _, port = start_server(lambda text: seen.append(text) or list(b"ok"))
    expected = []
    for offset in NON_ASCII_OFFSETS:
        text = "a" * offset + "\u00e9" + "b" * (300 - offset % 300)
        expected.append(text)
        assert exchange(port, text.encode() + b"\r\n") == b"ok"
    assert seen == expected


def raise_bad(text):
    raise ValueError("bad")


@pytest.mark.parametrize(
    "callback, reply, report",
    [
        pytest.param(lambda t: [], b"", None, id="empty-list"),
        pytest.param(lambda t: bytearray(b"OK"), bytes([79, 75]), None, id="bytearray"),
        pytest.param(lambda t: list(range(256)), bytes(range(256)), None, id="every-byte-value"),
        pytest.param(lambda t: b"OK", b"", CAST_ERROR.format("bytes"), id="bytes"),
        pytest.param(lambda t: "OK", b"", CAST_ERROR.format("str"), id="str"),
        pytest.param(lambda t: None, b"", CAST_ERROR.format("NoneType"), id="none"),
        pytest.param(lambda t: [256], b"", CAST_ERROR.format("list"), id="value-over-255"),
        pytest.param(raise_bad, b"", "Server exception: ValueError: bad", id="raises"),
    ],
)
def test_callback_result(start_server, collector, callback, reply, report):
    errors = collector()
    server, port = start_server(callback, errors)
    assert exchange(port, b"req\r\n") == reply
    server.serverCallback = lambda t: list(b"fine")
    assert exchange(port, b"next\r\n") == b"fine"
    if report is None:
        assert errors.items == []
    else:
        assert len(errors.items) == 1, errors.items
        assert errors.items[0].startswith(report), errors.items


def test_invalid_utf8_request_reaches_no_callback(served):
    request = b"\xffok"
    try:
        request.decode()
    except UnicodeDecodeError as error:
        expected = f"Server exception: UnicodeDecodeError: {error}"
    assert exchange(served.port, request + b"\r\n") == b""
    assert exchange(served.port, b"ok\r\n") == b"OK"
    assert served.seen.items == ["ok"]
    assert len(served.errors.items) == 1
    assert served.errors.items[0].startswith(expected), served.errors.items


def test_reports_go_to_stdout_without_error_callback(start_server, capfd):
    server, port = start_server()  # both slots empty
    assert exchange(port, b"x\r\n") == b""
    server.serverCallback = lambda t: list(b"ok")
    assert exchange(port, b"y\r\n") == b"ok"
    out, err = capfd.readouterr()
    assert out == "Server exception: bad_function_call\n"
    assert err == ""


def test_silence_after_partial_request_times_out(served):
    with connect(served.port, timeout=20) as peer:
        peer.sendall(b"pi")
        time.sleep(1.5)  # below the limit: every wait for data starts afresh
        # The terminator is followed by more bytes, so it does not end the request.
        peer.sendall(b"ng\r\nmore")
        sent = time.monotonic()
        reports = served.errors.wait(1, timeout=15)
        waited = time.monotonic() - sent
        assert reports == ["Server exception: recv timeout occurred"]
        assert read_to_end(peer) == b""
    assert waited >= 2.5
    assert exchange(served.port, b"ok\r\n") == b"OK"
    assert served.seen.items == ["ok"]
    assert served.errors.items == reports


def test_peer_that_stops_reading_is_dropped(start_server, collector):
    size = 8 << 20
    errors = collector()
    server, port = start_server(lambda t: bytearray(size) if t == "big" else list(b"fine"), errors)
    with socket.socket() as peer:
        # A small window before connecting, so the server soon has no room to send.
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        peer.settimeout(30 * SLOW)
        peer.connect((LOOPBACK, port))
        peer.sendall(b"big\r\n")
        sent = time.monotonic()
        reports = errors.wait(1, timeout=30)
        waited = time.monotonic() - sent
        assert reports == [
            "Server exception: client connection timed out (from server) : " + os.strerror(errno.EAGAIN)
        ]
        received = len(read_to_end(peer))
    assert 0 < received < size
    assert waited >= 4.0
    assert exchange(port, b"next\r\n") == b"fine"
    assert errors.items == reports


def test_second_peer_waits_for_first_exchange(start_server, collector, gate):
    seen = collector()

    def held(text):
        seen(text)
        if text == "first":
            gate.wait(20 * SLOW)
        return list(text.encode())

    server, port = start_server(held)
    with connect(port) as first, connect(port) as second:
        first.sendall(b"first\r\n")
        assert seen.wait(1) == ["first"]
        second.sendall(b"second\r\n")
        second.settimeout(0.5 * SLOW)
        with pytest.raises(TimeoutError):
            second.recv(100)
        assert seen.items == ["first"]
        gate.set()
        second.settimeout(10 * SLOW)
        assert read_to_end(first) == b"first"
        assert read_to_end(second) == b"second"
    assert seen.items == ["first", "second"]


def test_stop_waits_for_exchange_in_callback(start_server, collector, gate):
    seen = collector()

    def slow(text):
        seen(text)
        gate.wait(20 * SLOW)
        return list(b"late")

    server, port = start_server(slow)
    outcome = []

    def stop():
        try:
            server.stop()
            outcome.append(None)
        except Exception as error:  # reported below, not lost in the thread
            outcome.append(error)

    with connect(port) as peer:
        peer.sendall(b"x\r\n")
        assert seen.wait(1) == ["x"]
        stopper = threading.Thread(target=stop)
        stopper.start()
        stopper.join(0.5 * SLOW)
        assert stopper.is_alive()
        gate.set()
        stopper.join(10 * SLOW)
        assert not stopper.is_alive()
        assert outcome == [None]
        assert read_to_end(peer) == b"late"
    assert server.running is False
    with socket.socket() as probe:
        assert probe.connect_ex((LOOPBACK, port)) == errno.ECONNREFUSED


@pytest.mark.parametrize(
    "reset, error",
    [
        pytest.param(False, errno.EPIPE, id="closed"),
        pytest.param(True, errno.ECONNRESET, id="reset"),
    ],
)
def test_peer_gone_before_reply_does_not_kill_process(reset, error):
    # SIGPIPE's default action ends the process. A peer that closed makes the server's second
    # send fail with a broken pipe, which raises the signal unless the send suppresses it.
    result = in_child("peer_gone", "reset" if reset else "closed")
    assert result == {
        "reply": "fine",
        "reports": ["Server exception: server send exception : " + os.strerror(error)],
    }


def test_connection_above_descriptor_1024():
    result = in_child("high_descriptors")
    if result["lowest_free"] is None:
        pytest.skip("cannot raise the descriptor limit above 1024")
    assert result["lowest_free"] > 1024
    assert result == {"lowest_free": result["lowest_free"], "received": 2 << 20, "reports": []}
