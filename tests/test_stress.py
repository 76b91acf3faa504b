"""Load, hostile peers, churn, callback swaps and teardown under a busy worker.

Every loop here is bounded in count and in time; every peer talks to 127.0.0.1 only."""

import collections
import errno
import gc
import hashlib
import os
import random
import socket
import struct
import threading
import time

import pytest

import velotrax
from support import (
    LOOPBACK,
    MULTICAST_PORT,
    SLOW,
    Collector,
    Slow,
    exchange,
    fd_count,
    free_port,
    read_request,
    read_to_end,
    start_busy,
)


def reset(sock):
    """Closes with a reset instead of an orderly shutdown."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def echo_into(calls, tag=b"re:"):
    def echo(text):
        calls(text)
        return bytearray(tag + text.encode())

    return echo


def unicode_report(prefix, raw):
    try:
        raw.decode()
    except UnicodeDecodeError as error:
        return f"{prefix}UnicodeDecodeError: {error}"
    raise AssertionError("valid UTF-8")


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def send_datagrams(payloads, delivered, pause=0.0):
    """Sends to the Listener's port in bursts small enough for the socket's receive buffer,
    each burst once the one before has been taken."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for start in range(0, len(payloads), 40):
            for payload in payloads[start : start + 40]:
                sock.sendto(payload, (LOOPBACK, MULTICAST_PORT))
            deadline = time.monotonic() + 20 * SLOW
            while delivered() < min(start + 40, len(payloads)) and time.monotonic() < deadline:
                time.sleep(0.01)
            if pause:
                time.sleep(pause)


# --- load -----------------------------------------------------------------------------------

CLIENT_REPORT = "client receive exception: "
SERVER_REPORT = "Server exception: "
# A server that serves one connection at a time behind a backlog of 5 cannot take 1000
# connections at once: the kernel drops handshakes and data of the overflow, so those clients
# time out or are refused. A longer client time-out rescues few of them (measured: 40 to 55 %
# served at 5 s, two thirds at 30 s), so the default is kept and the test stays short.
ALLOWED_TRANSMIT_FAILURES = {
    CLIENT_REPORT + f"{context} : {os.strerror(code)}"
    for context, codes in [
        ("client connection timed out", [errno.EINPROGRESS, errno.EAGAIN]),
        ("client connect exception", [errno.ECONNREFUSED, errno.ECONNRESET, errno.ETIMEDOUT]),
        ("client sent exception", [errno.EPIPE, errno.ECONNRESET]),
        ("client read exception", [errno.ECONNRESET]),
    ]
    for code in codes
}
# The server's side of the same overflow: data that never came, peers that had given up.
SERVER_TIMEOUT = SERVER_REPORT + "recv timeout occurred"
ALLOWED_SERVER_FAILURES = {
    SERVER_TIMEOUT,
    SERVER_REPORT + "client recv exception : " + os.strerror(errno.ECONNRESET),
    SERVER_REPORT + "server send exception : " + os.strerror(errno.EPIPE),
    SERVER_REPORT + "server send exception : " + os.strerror(errno.ECONNRESET),
}


def test_thousand_transmissions_in_flight(start_server):
    calls, server_reports = Collector(), Collector()
    _, port = start_server(echo_into(calls), server_reports)
    ended = Collector()
    client = velotrax.Client(LOOPBACK, port)
    client.clientCallback = lambda reply: ended(("reply", bytes(reply)))
    client.errorCallback = lambda report: ended(("report", report))
    rng = random.Random(1000)
    requests = [f"t{i:04d}-{rng.getrandbits(64):016x}" for i in range(1000)]

    for request in requests:
        client.transmit(list(request.encode() + b"\r\n"))

    # A stuck transmission gives up after one connect wait and one reply wait of client.timeout.
    ended.wait(1000, timeout=2 * client.timeout + 60)
    time.sleep(1.0 * SLOW)  # anything arriving twice would arrive by now
    outcomes = list(ended.items)
    replies = [value for kind, value in outcomes if kind == "reply"]
    reports = [value for kind, value in outcomes if kind == "report"]
    assert len(replies) + len(reports) == 1000
    served = [reply for reply in replies if reply]
    assert len(set(served)) == len(served), "a transmission answered twice"
    assert set(served) <= {b"re:" + r.encode() for r in requests}
    # Every reply came from the server's own call for that request.
    assert {r[3:].decode() for r in served} <= set(calls.items)
    assert set(reports) <= ALLOWED_TRANSMIT_FAILURES
    assert set(server_reports.items) <= ALLOWED_SERVER_FAILURES
    # An empty reply: the kernel dropped the request's data, and the server gave up on it after
    # its receive limit and closed.
    assert len(replies) - len(served) <= server_reports.items.count(SERVER_TIMEOUT)
    assert len(served) >= 50, "the server held almost none of the load"


def misbehave(kind, port):
    """One hostile peer. Returns what the peer saw."""
    with socket.create_connection((LOOPBACK, port), timeout=20 * SLOW) as sock:
        return misbehave_on(kind, sock)


def misbehave_on(kind, sock):
    if kind == "silent":
        return read_to_end(sock)  # the server gives up and closes
    if kind == "half_sent":
        sock.sendall(b"GET /half")
        return read_to_end(sock)
    if kind == "reset_at_once":
        reset(sock)
        return b""
    if kind == "reset_mid_request":
        sock.sendall(b"PARTIAL REQ")
        reset(sock)
        return b""
    if kind == "invalid_utf8":
        sock.sendall(INVALID_REQUEST + b"\r\n")
        return read_to_end(sock)
    raise AssertionError(kind)


INVALID_REQUEST = b"\xff\xfe bad \xc3\x28"
MISBEHAVIOUR_REPORT = {
    "silent": SERVER_REPORT + "recv timeout occurred",
    "half_sent": SERVER_REPORT + "recv timeout occurred",
    "reset_at_once": SERVER_REPORT + "client recv exception : " + os.strerror(errno.ECONNRESET),
    "reset_mid_request": SERVER_REPORT + "client recv exception : " + os.strerror(errno.ECONNRESET),
    "invalid_utf8": unicode_report(SERVER_REPORT, INVALID_REQUEST),
}
# Each silent or half-sent peer holds the server for its 3-second receive limit.
MISBEHAVIOUR_COUNTS = {"silent": 1, "half_sent": 1, "reset_at_once": 25, "reset_mid_request": 25, "invalid_utf8": 50}


def test_raw_clients_amid_misbehaving_peers(start_server):
    calls, reports = Collector(), Collector()
    _, port = start_server(echo_into(calls), reports)
    clients, total = 4, 5000
    failures = []
    answered = collections.Counter()

    # Four well-behaved clients and one hostile peer at a time: at most five connections wait,
    # so the backlog never overflows and every connection reaches the server.
    def well_behaved(cid):
        rng = random.Random(cid)
        for i in range(total // clients):
            text = f"c{cid}-{i}-" + "x" * rng.randrange(0, 600)
            try:
                reply = exchange(port, text.encode() + b"\r\n")
            except OSError as error:
                failures.append((text, repr(error)))
                continue
            if reply != b"re:" + text.encode():
                failures.append((text, reply[:80]))
            answered[cid] += 1

    hostile = [kind for kind, n in MISBEHAVIOUR_COUNTS.items() for _ in range(n)]
    random.Random(5).shuffle(hostile)
    seen_by_hostile = []

    def misbehaving():
        for kind in hostile:
            seen_by_hostile.append((kind, misbehave(kind, port)))
            time.sleep(0.01)

    threads = [threading.Thread(target=well_behaved, args=(c,)) for c in range(clients)]
    threads.append(threading.Thread(target=misbehaving))
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 240 * SLOW
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    assert not any(thread.is_alive() for thread in threads), "traffic did not finish in time"

    assert failures == []
    assert sum(answered.values()) == total
    # None of the hostile peers got a reply.
    assert all(seen == b"" for _, seen in seen_by_hostile)
    # Each hostile peer produced its report, and nothing else was reported.
    expected = collections.Counter(MISBEHAVIOUR_REPORT[kind] for kind in hostile)
    assert collections.Counter(reports.settle()) == expected
    # Only the well-formed requests reached the callback, each once.
    assert len(calls.items) == total == len(set(calls.items))
    # And the server still serves.
    assert exchange(port, b"after\r\n") == b"re:after"


# --- churn ----------------------------------------------------------------------------------


def server_cycle(port):
    server = velotrax.Server(LOOPBACK, port)
    server.start()
    server.stop()
    del server


def server_failed_start(busy):
    server = velotrax.Server(LOOPBACK, busy)
    with pytest.raises(RuntimeError, match="server bind exception"):
        server.start()
    del server  # the destructor closes the socket that the failed start left open


def listener_start_destroy():
    listener = velotrax.Listener([LOOPBACK])
    listener.start()
    del listener  # the destructor ends the worker


def listener_start_stop():
    listener = velotrax.Listener([LOOPBACK])
    listener.start()
    listener.stop()
    del listener


def listener_failed_start():
    listener = velotrax.Listener(["192.0.2.1"])  # no such local interface: joining fails
    with pytest.raises(RuntimeError, match="listener add multicast membership error"):
        listener.start()
    del listener


def broadcaster_cycle():
    broadcaster = velotrax.Broadcaster([LOOPBACK, LOOPBACK])
    del broadcaster


def broadcaster_failed():
    with pytest.raises(RuntimeError, match="IP_MULTICAST_IF error"):
        velotrax.Broadcaster([LOOPBACK, LOOPBACK, "192.0.2.1"])


@pytest.mark.parametrize(
    "kind, cycles",
    [
        ("server", 1000),
        ("server_failed_start", 1000),
        ("listener", 1000),
        # Listener.stop sleeps 500 ms each time: the start/destroy cycles above cover the
        # worker's end, these few cover stop.
        ("listener_stop", 20),
        ("listener_failed_start", 1000),
        ("broadcaster", 1000),
        ("broadcaster_failed", 1000),
    ],
)
def test_churn_leaves_no_descriptor_and_bounded_memory(kind, cycles):
    port = free_port()
    busy = socket.socket()
    busy.bind((LOOPBACK, 0))
    busy.listen()
    cycle = {
        "server": lambda: server_cycle(port),
        "server_failed_start": lambda: server_failed_start(busy.getsockname()[1]),
        "listener": listener_start_destroy,
        "listener_stop": listener_start_stop,
        "listener_failed_start": listener_failed_start,
        "broadcaster": broadcaster_cycle,
        "broadcaster_failed": broadcaster_failed,
    }[kind]
    try:
        gc.collect()  # endpoints that earlier tests left in cycles go now, not mid-count
        fds = fd_count()
        # Memory is measured after a warm-up: the first cycles fill allocator caches for good.
        warmup = max(1, cycles // 10)
        for _ in range(warmup):
            cycle()
        gc.collect()
        rss = rss_kib()
        deadline = time.monotonic() + 200 * SLOW
        for _ in range(cycles - warmup):
            cycle()
            assert time.monotonic() < deadline, "churn too slow"
        gc.collect()
        assert fd_count() == fds
        # Sanitizer builds hold freed memory in quarantine; the bound is loose there.
        limit_kib = (16 if SLOW == 1 else 128) * 1024
        assert rss_kib() - rss < limit_kib
    finally:
        busy.close()


# --- callback swaps -------------------------------------------------------------------------


def swap_while(busy, slots, bound=20_000_000):
    """Assigns each slot's alternatives in turn until busy() turns false; the number of rounds."""
    deadline = time.monotonic() + 120 * SLOW
    rounds = 0
    while busy() and rounds < bound and time.monotonic() < deadline:
        for obj, name, choices in slots:
            setattr(obj, name, choices[rounds % len(choices)])
        rounds += 1
        if rounds % 61 == 0:  # odd, so that both alternatives get their turn
            time.sleep(0)  # lets the traffic have the interpreter now and then
    return rounds


def test_server_callbacks_swapped_under_traffic(start_server):
    calls, errors_a, errors_b = Collector(), Collector(), Collector()
    echo_a, echo_b = echo_into(calls, b"A:"), echo_into(calls, b"B:")
    server, port = start_server(echo_a, errors_a)
    outcomes = collections.Counter()
    wrong = []
    per_thread = 500

    def traffic(tid):
        for i in range(per_thread):
            if i % 4 == 3:
                reply = exchange(port, INVALID_REQUEST + b"\r\n")
                outcomes["invalid"] += 1
                if reply != b"":
                    wrong.append(reply)
                continue
            text = f"s{tid}-{i}".encode()
            reply = exchange(port, text + b"\r\n")
            if reply not in (b"A:" + text, b"B:" + text):
                wrong.append(reply)
            outcomes[reply[:2]] += 1

    threads = [threading.Thread(target=traffic, args=(t,)) for t in range(2)]
    for thread in threads:
        thread.start()
    rounds = swap_while(
        lambda: any(t.is_alive() for t in threads),
        [(server, "serverCallback", [echo_b, echo_a]), (server, "errorCallback", [errors_b, errors_a])],
    )
    for thread in threads:
        thread.join(60 * SLOW)
    assert not any(t.is_alive() for t in threads)

    assert wrong == []
    assert rounds >= 1000
    assert outcomes[b"A:"] + outcomes[b"B:"] + outcomes["invalid"] == 2 * per_thread
    assert outcomes[b"A:"] and outcomes[b"B:"], "both callbacks served"
    report = unicode_report(SERVER_REPORT, INVALID_REQUEST)
    reports = errors_a.settle() + errors_b.items
    assert reports == [report] * outcomes["invalid"]


def test_listener_callbacks_swapped_under_traffic():
    got_a, got_b, errors_a, errors_b = Collector(), Collector(), Collector(), Collector()
    listener = velotrax.Listener([LOOPBACK])
    listener.listenCallback = got_a
    listener.errorCallback = errors_a
    listener.start()
    try:
        bad = b"\xff datagram"
        payloads = [bad if i % 5 == 4 else f"d{i}".encode() for i in range(2000)]
        delivered = lambda: len(got_a.items) + len(got_b.items) + len(errors_a.items) + len(errors_b.items)
        sender = threading.Thread(target=send_datagrams, args=(payloads, delivered))
        sender.start()
        rounds = swap_while(
            sender.is_alive,
            [(listener, "listenCallback", [got_b, got_a]), (listener, "errorCallback", [errors_b, errors_a])],
        )
        sender.join(60 * SLOW)
        assert not sender.is_alive()
        assert rounds >= 1000
        got = got_a.settle() + got_b.items
        assert sorted(got) == sorted(p.decode() for p in payloads if p != bad)
        assert got_a.items and got_b.items, "both callbacks delivered"
        assert errors_a.items + errors_b.items == [unicode_report("Listener exception: ", bad)] * payloads.count(bad)
    finally:
        listener.stop()


# --- raising errorCallback ------------------------------------------------------------------


def raising(exc_type):
    def callback(text):
        raise exc_type(text)

    return callback


def first_lines(seen):
    """(type, text) pairs with the text cut to its first line: a Python failure's report goes on
    with the traceback."""
    return [(exc_type, text.partition("\n")[0]) for exc_type, text in seen]


def test_raising_error_callback_on_every_server_report(start_server, unraisable):
    def serve(text):
        if text.startswith("raise"):
            raise KeyError(text)
        return bytearray(text.encode())

    server, port = start_server(serve, raising(ValueError))
    sent = []
    for i in range(150):
        if i % 3 == 0:
            assert exchange(port, INVALID_REQUEST + b"\r\n") == b""
            sent.append(unicode_report(SERVER_REPORT, INVALID_REQUEST))
        elif i % 3 == 1:
            assert exchange(port, f"raise{i}\r\n".encode()) == b""
            sent.append(SERVER_REPORT + f"KeyError: 'raise{i}'")
        else:
            assert exchange(port, f"ok{i}\r\n".encode()) == f"ok{i}".encode()
    unraisable.wait(len(sent))
    assert first_lines(unraisable.settle()) == [(ValueError, report) for report in sent]


def test_raising_error_callback_on_every_listener_report(unraisable):
    listener = velotrax.Listener([LOOPBACK])
    listener.listenCallback = raising(KeyError)
    listener.errorCallback = raising(ValueError)
    listener.start()
    try:
        payloads = [f"dg{i}".encode() for i in range(200)]
        send_datagrams(payloads, lambda: len(unraisable.items))
        expected = [(ValueError, f"Listener exception: KeyError: 'dg{i}'") for i in range(200)]
        assert first_lines(unraisable.settle()) == expected
    finally:
        listener.stop()


def test_raising_client_callbacks_on_every_transmission(start_server, unraisable):
    _, port = start_server(lambda text: bytearray(b"r"))
    client = velotrax.Client(LOOPBACK, port)
    client.clientCallback = raising(KeyError)
    client.errorCallback = raising(ValueError)
    # Five at a time, the server's backlog, so that every one reaches the server.
    for batch in range(40):
        if batch == 20:
            client.setEndpoint(LOOPBACK, free_port())  # picked and released: nothing listens
        for _ in range(5):
            client.transmit(list(b"q\r\n"))
        unraisable.wait(5 * (batch + 1))
    seen = collections.Counter(unraisable.settle())
    refused = CLIENT_REPORT + "client connect exception : " + os.strerror(errno.ECONNREFUSED)
    assert seen == {(KeyError, "[114]"): 100, (ValueError, refused): 100}


# --- teardown while a callback runs ---------------------------------------------------------


@pytest.mark.parametrize("kind", ["server", "listener"])
def test_destructor_waits_for_a_slow_callback(kind):
    slow = Slow(0.5 * SLOW)
    endpoint, peer = start_busy(kind, slow)
    try:
        assert slow.entered.wait(10 * SLOW)
        began = time.monotonic()
        del endpoint  # the last reference: the destructor runs here
        assert slow.finished == ["slow"], "the destructor returned before the callback ended"
        assert time.monotonic() - began < 10 * SLOW
        if kind == "server":
            assert read_to_end(peer) == b"late"  # the exchange was completed, not cut off
    finally:
        peer.close()


# --- kept: requests and replies of any size ------------------------------------------------------

MIB = 1024 * 1024


def digest(data):
    return hashlib.sha256(data).hexdigest()


def test_request_of_any_size_holds_the_server_while_it_keeps_coming(start_server):
    # A peer that keeps sending within each 3-second wait keeps its exchange, however long; the
    # peer queued behind it waits all that time.
    body = (bytes(range(32, 127)) * (32 * MIB // 95 + 1))[: 32 * MIB]
    _, port = start_server(lambda text: bytearray(f"{len(text)} {digest(text.encode())}".encode()))
    with socket.create_connection((LOOPBACK, port), timeout=30 * SLOW) as big:
        queued_done = []

        def queued():
            queued_done.append((exchange(port, b"next\r\n"), time.monotonic()))

        behind = threading.Thread(target=queued)
        behind.start()
        for piece in range(32):
            big.sendall(body[piece * MIB : (piece + 1) * MIB])
            if piece % 8 == 7:
                time.sleep(1.2)  # within the server's wait, four times: longer than one wait
        big.sendall(b"\r\n")
        finished = time.monotonic()
        reply = read_to_end(big)
        behind.join(60 * SLOW)
    assert reply == f"{len(body)} {digest(body)}".encode()
    [(queued_reply, queued_at)] = queued_done
    assert queued_reply == f"4 {digest(b'next')}".encode()
    assert queued_at > finished


def test_reply_of_any_size_is_taken_whole():
    body = os.urandom(64 * MIB)
    with socket.create_server((LOOPBACK, 0)) as sink:

        def answer():
            sink.settimeout(30 * SLOW)
            conn, _ = sink.accept()
            with conn:
                conn.settimeout(30 * SLOW)
                read_request(conn)
                conn.sendall(body)

        peer = threading.Thread(target=answer)
        peer.start()
        outcomes = Collector()
        client = velotrax.Client(LOOPBACK, sink.getsockname()[1])
        client.timeout = 30
        client.clientCallback = lambda reply: outcomes((len(reply), digest(bytes(reply))))
        client.errorCallback = outcomes
        client.transmit(list(b"everything\r\n"))
        got = outcomes.wait(timeout=60)
        peer.join(30 * SLOW)
    assert got == [(len(body), digest(body))]
