"""The Server's request framing against a small model of it, on generated hostile input.

Model: the server takes what arrives in pieces of at most 1024 bytes, each read cut into
pieces from its start; a NUL drops the rest of the piece it arrives in; the request ends when
everything taken so far ends in CR LF after a piece, or when the peer ends its sending side, and
whatever follows is dropped; the request text is what was taken less its last two bytes (fewer
than two are kept whole); text that is not UTF-8 is reported and never reaches the callback.

Read boundaries are made certain rather than hoped for: each piece is sent on its own and the
next one waits until the kernel shows that the server has read everything so far."""

import os
import random
import socket
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velotrax
from support import LOOPBACK, SLOW, Collector, free_port

READ_SIZE = 1024
TCP_STATES_OPEN = {"01", "08"}  # ESTABLISHED, CLOSE_WAIT


def frame(chunks):
    """(bytes taken, index of the chunk whose read ended the request or None when only the
    peer's end of sending ends it)."""
    taken = b""
    for index, chunk in enumerate(chunks):
        for start in range(0, len(chunk), READ_SIZE):
            taken += chunk[start : start + READ_SIZE].split(b"\0", 1)[0]
            if taken.endswith(b"\r\n"):
                return taken, index
    return taken, None


def request_of(taken):
    return taken[:-2] if len(taken) >= 2 else taken


def unread_by_server(server_port, peer_port):
    """Bytes of this connection that the server has not read yet; None once its side is gone."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if (
                int(local.rsplit(":", 1)[1], 16) == server_port
                and int(remote.rsplit(":", 1)[1], 16) == peer_port
                and state in TCP_STATES_OPEN
            ):
                return int(fields[4].split(":")[1], 16)
    return None


def wait_until_read(server_port, peer_port):
    deadline = time.monotonic() + 10 * SLOW
    while (unread := unread_by_server(server_port, peer_port)) and time.monotonic() < deadline:
        time.sleep(0.0005)
    assert not unread, f"the server left {unread} bytes unread"


class FramingServer:
    def __init__(self):
        self.port = free_port()
        self.calls, self.reports = Collector(), Collector()
        self.server = velotrax.Server(LOOPBACK, self.port)

        def echo(text):
            self.calls(text)
            return bytearray(text.encode())

        self.server.serverCallback = echo
        self.server.errorCallback = self.reports
        self.server.start()

    def check(self, chunks, whole=False):
        """Sends chunks as separate reads and checks what the server made of them. whole: one
        chunk that ends the request, sent at once (a few KiB in one segment, read at once)."""
        taken, ended_at = frame(chunks)
        assert not whole or (len(chunks), ended_at) == (1, 0)
        self.calls.items.clear()
        self.reports.items.clear()
        with socket.create_connection((LOOPBACK, self.port), timeout=15 * SLOW) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            peer_port = sock.getsockname()[1]
            for chunk in chunks if ended_at is None else chunks[: ended_at + 1]:
                sock.sendall(chunk)
                if not whole:
                    wait_until_read(self.port, peer_port)
            if ended_at is None:
                sock.shutdown(socket.SHUT_WR)
            reply = b""
            while part := sock.recv(65536):
                reply += part

        # The callback runs before the reply is sent, and a report before the connection
        # closes: both are in by the end of the stream.
        request = request_of(taken)
        try:
            text = request.decode()
        except UnicodeDecodeError as error:
            assert (self.calls.items, reply) == ([], b"")
            assert self.reports.items == [f"Server exception: UnicodeDecodeError: {error}"]
        else:
            assert (self.calls.items, self.reports.items) == ([text], [])
            assert reply == request

    def close(self):
        self.server.stop()


@pytest.fixture(scope="module")
def framing():
    server = FramingServer()
    yield server
    server.close()


TOKENS = [
    b"\r\n", b"\r", b"\n", b"\0", b"\0\r\n", b"a", b"GET", b" ", b"\t",
    "é".encode(), "€".encode(), "😀".encode(),
    b"\xff", b"\xc3", b"\xe2\x82", b"\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
]  # fmt: skip

piece = st.one_of(st.sampled_from(TOKENS), st.binary(min_size=1, max_size=12))
small_chunk = st.lists(piece, min_size=1, max_size=30).map(b"".join)
# Long enough to take more than one read, with the interesting bytes near the 1024 boundary.
long_chunk = st.builds(
    lambda size, head, tail: head + b"f" * size + tail,
    st.integers(READ_SIZE - 40, 3 * READ_SIZE),
    small_chunk,
    small_chunk,
)
chunk = st.one_of(small_chunk, small_chunk, small_chunk, long_chunk)
ending = st.sampled_from([[], [b"\r\n"], [b"\n"], [b"\r", b"\n"]])
chunk_lists = st.builds(lambda body, tail: body + tail, st.lists(chunk, max_size=5), ending)


@settings(
    max_examples=150,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)
@given(chunks=chunk_lists)
def test_framing_matches_model(framing, chunks):
    framing.check(chunks)


@pytest.mark.parametrize(
    "chunks",
    [
        [],
        [b"\r\n"],
        [b"ping\r\n"],
        [b"ping\r", b"\nnext"],
        [b"ab\0cd", b"ef\r\n"],
        [b"ab\0cd\r\n", b"\r\n"],
        [b"hello"],
        [b"a"],
        [b"one\r\ntwo\r\n"],
        [b"\xff\xfe\r\n"],
        [b"\xe2\x82", b"\xac\r\n"],
        [b"f" * (READ_SIZE - 1) + b"\r", b"\n"],
        [b"f" * (READ_SIZE - 2) + b"\0\0" + b"kept\r\n"],
        [b"f" * READ_SIZE + b"\0gone" + b"g" * READ_SIZE + b"\r\n"],
        [b"one\r\n" + b"dropped" * 300],
    ],
)
def test_framing_examples(framing, chunks):
    framing.check(chunks)


def piece_with(offset, inserted, size=READ_SIZE):
    """A piece of size bytes with inserted at offset, padded with letters."""
    return (b"k" * offset + inserted + b"m" * size)[:size]


# What sits at each offset of a piece: a character above ASCII, a byte that is not UTF-8, and a
# NUL that drops the rest of its piece, a character above ASCII with it.
AT_EVERY_OFFSET = {"above-ascii": "é".encode(), "not-utf8": b"\xff", "nul-hides-the-rest": b"\0" + "é".encode()}


@pytest.fixture(scope="module")
def single_reads():
    server = FramingServer()
    yield server
    server.close()


@pytest.mark.parametrize("inserted", AT_EVERY_OFFSET.values(), ids=AT_EVERY_OFFSET.keys())
@pytest.mark.parametrize("where", ["first-piece", "last-piece"])
def test_each_offset_of_the_first_and_last_piece(single_reads, where, inserted):
    for offset in range(READ_SIZE):
        if where == "first-piece":
            request = piece_with(offset, inserted) + b"n" * 300 + b"\r\n"
        else:
            request = b"a" * (2 * READ_SIZE) + piece_with(offset, inserted, READ_SIZE - 2) + b"\r\n"
            request += b"" if b"\0" not in inserted else b"more\r\n"
        single_reads.check([request], whole=True)


# Chunks well below the server's 64 KiB read, each read whole.
L = 32 * 1024


def long_text(*chunks):
    """A chunk of L letters for each int, each bytes as it is: separate reads."""
    return [c if isinstance(c, bytes) else bytes([c]) * L for c in chunks]


# Requests of several reads, each read whole: what crosses a piece or a read, and requests that
# grow well past one read, or that NULs shrink to less than one read.
LONG_CASES = [
    pytest.param(long_text(97, 98, 99, b"end\r\n"), id="plain"),
    pytest.param([b"a" * (L - 1) + b"\xc3", b"\xa9" + b"b" * (L - 1), b"c" * L, b"\r\n"], id="character-across-reads"),
    pytest.param([b"a" * (READ_SIZE - 1) + b"\xc3" + b"\xa9" + b"b" * (L - READ_SIZE - 1), b"c" * L, b"d" * L,
                  b"\r\n"], id="character-across-pieces"),
    pytest.param([b"a" * (L - 1) + b"\0", b"b" * L, b"c" * L, b"\r\n"], id="nul-ends-a-read"),
    pytest.param([b"a" * L, b"\0" + b"b" * (L - 1), b"c" * L, b"\r\n"], id="nul-starts-a-read"),
    pytest.param([b"a" * L, b"b" * (5 * READ_SIZE + 7) + b"\0" + "é".encode() + b"c" * (L - 5 * READ_SIZE - 10),
                  b"d" * L, b"\r\n"], id="nul-in-a-later-piece-hides-a-character"),
    pytest.param([b"a" * L, b"b" * (L - 1) + b"\r", b"\n" + b"c" * L], id="terminator-across-reads"),
    pytest.param([b"a" * L, b"b" * L, b"c" * (3 * READ_SIZE - 2) + b"\r\n" + b"dropped" * 100],
                 id="terminator-ends-a-piece-mid-read"),
    pytest.param([b"a" * L, b"b" * L, b"c" * L, b"d" * (L - 5) + "é".encode() + b"\r\n"],
                 id="above-ascii-in-the-last-piece"),
    pytest.param([b"a" * L, b"b" * L, b"c" * L, b"\xff\r\n"], id="not-utf8-in-the-last-piece"),
    pytest.param(long_text(*b"abcdefghij") + [b"\r\n"], id="ten-reads"),
    pytest.param([b"a" * L] + [(b"\0" + b"b" * (READ_SIZE - 1)) * (L // READ_SIZE)] * 3 + [b"\r\n"],
                 id="nuls-leave-less-than-one-read"),
    pytest.param(long_text(97, 98, 99) + [b"no terminator"], id="ended-by-the-peer"),
]


@pytest.mark.parametrize("chunks", LONG_CASES)
def test_long_requests(framing, chunks):
    # A short request after it: nothing of the long one is left for the next.
    framing.check(chunks)
    framing.check([b"short\r\n"])


SOAK_SECONDS = float(os.environ.get("VELOTRAX_SOAK_SECONDS", "0"))


def random_chunks(rng):
    def small():
        parts = [
            rng.choice(TOKENS) if rng.random() < 0.6 else rng.randbytes(rng.randint(1, 12))
            for _ in range(rng.randint(1, 30))
        ]
        return b"".join(parts)

    chunks = [
        small() + b"f" * rng.randint(READ_SIZE - 40, 3 * READ_SIZE) + small() if rng.random() < 0.2 else small()
        for _ in range(rng.randint(0, 6))
    ]
    return chunks + rng.choice([[], [b"\r\n"], [b"\n"], [b"\r", b"\n"]])


@pytest.mark.skipif(not SOAK_SECONDS, reason="soak runs only with VELOTRAX_SOAK_SECONDS set")
@pytest.mark.timeout(SOAK_SECONDS + 120)
def test_framing_soak(framing):
    seed = int(os.environ.get("VELOTRAX_SOAK_SEED", time.time_ns() % 2**32))
    rng = random.Random(seed)
    deadline = time.monotonic() + SOAK_SECONDS
    examples = 0
    while time.monotonic() < deadline:
        chunks = random_chunks(rng)
        try:
            framing.check(chunks)
        except AssertionError as error:
            raise AssertionError(f"seed {seed}, example {examples}: {chunks!r}") from error
        examples += 1
    print(f"framing soak: {examples} examples in {SOAK_SECONDS:.0f} s, seed {seed}")
