"""Client: endpoint checks, request conversions, exchanges with raw and module peers, failure
reports, and interpreter exit while transmissions are under way."""

import errno
import os
import random
import select
import socket
import struct
import threading
import time

import pytest

import velotrax
from child import run_python
from support import LOOPBACK, SLOW, Collector

PREFIX = "client receive exception: "


def report(context, code):
    return f"{PREFIX}{context} : {os.strerror(code)}"


INVALID_ADDRESS = "client set endpoint create invalid ip address : " + os.strerror(errno.ENXIO)
TIMED_OUT_READING = report("client connection timed out", errno.EAGAIN)
TIMED_OUT_CONNECTING = report("client connection timed out", errno.EINPROGRESS)
REFUSED = report("client connect exception", errno.ECONNREFUSED)


class Peer:
    """A raw TCP peer on loopback. Every accepted connection runs handle(peer, conn) on a thread
    of its own; handlers record what they received in peer.requests."""

    def __init__(self, handle, port=0):
        self.listener = socket.create_server((LOOPBACK, port), backlog=256)
        self.port = self.listener.getsockname()[1]
        self.handle = handle
        self.accepted = Collector()
        self.requests = Collector()
        self.closed = Collector()  # what a held connection received before the client closed it
        self._conns = []
        self._threads = []
        self._stop = threading.Event()
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def _accept(self):
        self.listener.settimeout(0.05)
        while not self._stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except TimeoutError:
                continue
            conn.settimeout(20 * SLOW)
            self._conns.append(conn)
            self.accepted(conn)
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _serve(self, conn):
        with conn:
            try:
                self.handle(self, conn)
            except OSError:
                pass  # the client went away or the test ended: nothing left to serve

    def close(self):
        self._stop.set()
        self._acceptor.join(5 * SLOW)
        for conn in list(self._conns):
            try:
                conn.shutdown(socket.SHUT_RDWR)  # wakes handlers blocked in recv
            except OSError:
                pass
        for thread in self._threads:
            thread.join(5 * SLOW)
        self.listener.close()


@pytest.fixture
def peer():
    """peer(handle, port=0) -> a started Peer, closed after the test."""
    made = []

    def make(handle, port=0):
        made.append(Peer(handle, port))
        return made[-1]

    yield make
    for each in made:
        each.close()


def read_until_quiet(conn, quiet=0.3):
    """What the client sends until it pauses (it never ends its sending side)."""
    data = b""
    conn.settimeout(quiet * SLOW)
    try:
        while chunk := conn.recv(65536):
            data += chunk
    except TimeoutError:
        pass
    conn.settimeout(20 * SLOW)
    return data


def answer(reply, delay=0.0):
    """Reads the request, waits delay seconds, sends reply and closes."""

    def handle(peer, conn):
        peer.requests(read_until_quiet(conn))
        time.sleep(delay)
        conn.sendall(reply)

    return handle


def close_at_once(peer, conn):
    pass


def hold(reply=b""):
    """Sends reply, then keeps the connection open until the client closes it."""

    def handle(peer, conn):
        conn.sendall(reply)
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
        peer.closed(data)

    return handle


def echo_line(peer, conn):
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = conn.recv(1024)
        if not chunk:
            break
        data += chunk
    conn.sendall(data)


@pytest.fixture
def full_backlog():
    """Port of a listener that never accepts and whose queue is full: a connect to it stays in
    progress."""
    listener = socket.socket()
    listener.bind((LOOPBACK, 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    try:
        for _ in range(8):
            filler = socket.socket()
            filler.setblocking(False)
            fillers.append(filler)
            filler.connect_ex((LOOPBACK, port))
            if not select.select([], [filler], [], 0.5 * SLOW)[1]:
                break
        else:
            pytest.skip("the listen queue never filled up")
        yield port
    finally:
        for filler in fillers:
            filler.close()
        listener.close()


def client_for(port, timeout=None):
    """(client, replies, reports): collectors in both slots, so nothing reaches standard output."""
    client = velotrax.Client(LOOPBACK, port)
    client.clientCallback = replies = Collector()
    client.errorCallback = reports = Collector()
    if timeout is not None:
        client.timeout = timeout
    return client, replies, reports


def outcome(client_callback, error_callback):
    """Replies (as bytes) and reports once both collectors have been quiet for a while."""
    return [bytes(r) for r in client_callback.settle()], error_callback.settle()


# --- endpoint ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "address, valid",
    [
        ("127.0.0.1", True),
        ("255.255.255.255", True),
        ("localhost", False),
        ("::1", False),
        ("127.0.0.256", False),
        ("127.1", False),
        ("", False),
    ],
)
def test_constructor_accepts_only_dotted_quads(address, valid):
    if valid:
        velotrax.Client(address, 80)
    else:
        with pytest.raises(RuntimeError) as failure:
            velotrax.Client(address, 80)
        assert str(failure.value) == INVALID_ADDRESS


def test_failed_set_endpoint_keeps_the_old_one(peer):
    old = peer(answer(b"old"))
    other = peer(answer(b"other"))  # would be reached if the port changed on its own
    client, replies, reports = client_for(old.port)
    with pytest.raises(RuntimeError) as failure:
        client.setEndpoint("999.0.0.1", other.port)
    assert str(failure.value) == INVALID_ADDRESS
    client.transmit(list(b"ping"))
    assert replies.wait() == [list(b"old")]
    assert old.requests.items == [b"ping"]
    assert other.accepted.items == []
    assert reports.items == []


# --- dispatch and conversions ----------------------------------------------------------------


@pytest.mark.parametrize("timeout", [0, 2])
def test_transmit_returns_before_connecting_and_reports_later(full_backlog, timeout):
    client, replies, reports = client_for(full_backlog, timeout)
    began = time.monotonic()
    client.transmit(list(b"ping"))
    returned = time.monotonic() - began
    if timeout:
        # With no time-out the report may come at once, as soon as the worker gets the lock.
        assert reports.items == []
        assert returned < timeout / 2
    assert reports.wait(timeout=timeout + 10) == [TIMED_OUT_CONNECTING]
    assert time.monotonic() - began >= timeout * 0.9
    assert outcome(replies, reports) == ([], [TIMED_OUT_CONNECTING])


@pytest.mark.parametrize(
    "request_, sent",
    [(bytearray(b"abc"), b"abc"), ((97, 98, 99), b"abc"), ([], b"")],
    ids=["bytearray", "tuple", "empty"],
)
def test_request_bytes_arrive_exactly(peer, request_, sent):
    target = peer(answer(b"ok"))
    client, replies, reports = client_for(target.port)
    client.transmit(request_)
    assert replies.wait() == [list(b"ok")]
    assert target.requests.items == [sent]


@pytest.mark.parametrize("request_", [[256], [-1], b"abc"], ids=["256", "-1", "bytes"])
def test_unconvertible_request_is_refused(peer, request_):
    target = peer(answer(b"ok"))
    client, replies, reports = client_for(target.port)
    with pytest.raises(TypeError):
        client.transmit(request_)
    assert outcome(replies, reports) == ([], [])
    assert target.accepted.items == []


# --- exchanges with raw peers ------------------------------------------------------------------

BIG = random.Random(4).randbytes(3 << 20)


@pytest.mark.parametrize(
    "request_, handle, reply",
    [
        (b"ping", answer(b"pong"), b"pong"),
        (b"", close_at_once, b""),
        (b"ping", answer(BIG), BIG),
    ],
    ids=["pong", "closed-at-once", "3MiB"],
)
def test_reply_arrives_whole_in_one_call(peer, request_, handle, reply):
    target = peer(handle)
    client, replies, reports = client_for(target.port)
    client.transmit(list(request_))
    replies.wait()
    assert outcome(replies, reports) == ([reply], [])


@pytest.mark.parametrize("sent_first", [b"", b"partial"], ids=["silent", "never-closes"])
def test_peer_that_never_closes_times_out(peer, sent_first):
    target = peer(hold(sent_first))
    client, replies, reports = client_for(target.port, timeout=1)
    began = time.monotonic()
    client.transmit(list(b"ping"))
    assert reports.wait() == [TIMED_OUT_READING]
    assert time.monotonic() - began >= 0.9
    assert outcome(replies, reports) == ([], [TIMED_OUT_READING])
    # the worker closed its socket
    assert target.closed.wait() == [b"ping"]


def test_refused_connection_is_reported(port):
    client, replies, reports = client_for(port)
    client.transmit(list(b"ping"))
    reports.wait()
    assert outcome(replies, reports) == ([], [REFUSED])


# Products with 1000 that overflow 32 bits, wrapped, would give -1000, 0 and 704 ms.
@pytest.mark.parametrize("timeout", [2**31 - 1, 2**29, 4294968, -(2**31), -1])
def test_extreme_timeouts_still_wait_for_a_slow_reply(peer, timeout):
    target = peer(answer(b"pong", delay=1.0))
    client, replies, reports = client_for(target.port, timeout)
    client.transmit(list(b"ping"))
    replies.wait()
    assert outcome(replies, reports) == ([b"pong"], [])


def test_changes_after_transmit_do_not_touch_it(peer):
    first = peer(answer(b"pong", delay=1.0))
    second = peer(answer(b"other"))
    client, replies, reports = client_for(first.port, timeout=int(10 * SLOW))
    client.transmit(list(b"ping"))
    client.timeout = 0
    client.setEndpoint(LOOPBACK, second.port)
    client.clientCallback = later_replies = Collector()
    client.errorCallback = later_reports = Collector()
    replies.wait()
    assert outcome(replies, reports) == ([b"pong"], [])
    assert outcome(later_replies, later_reports) == ([], [])
    assert first.requests.items == [b"ping"]
    assert second.accepted.items == []


def test_error_callback_replaced_after_transmit_still_gets_its_report(port):
    client, replies, reports = client_for(port)
    client.transmit(list(b"ping"))
    client.errorCallback = later = Collector()
    assert reports.wait() == [REFUSED]
    assert later.settle() == []


def test_many_transmissions_each_deliver_exactly_once(peer):
    target = peer(echo_line)
    payloads = [b"%03d\r\n" % i for i in range(200)]
    done = Collector()
    client = velotrax.Client(LOOPBACK, target.port)
    client.timeout = int(20 * SLOW)
    client.clientCallback = lambda reply: done(bytes(reply))
    client.errorCallback = done
    for payload in payloads:
        client.transmit(list(payload))
    done.wait(len(payloads), timeout=60)
    assert sorted(done.settle(), key=str) == sorted(payloads, key=str)


def test_report_without_error_callback_is_one_stdout_line(capfd, port):
    client = velotrax.Client(LOOPBACK, port)
    client.transmit(list(b"ping"))
    out = ""
    deadline = time.monotonic() + 10 * SLOW
    while "\n" not in out and time.monotonic() < deadline:
        time.sleep(0.05)
        out += capfd.readouterr().out
    time.sleep(0.3 * SLOW)
    out += capfd.readouterr().out
    assert out == REFUSED + "\n"


# --- against the module's Server ----------------------------------------------------------------


@pytest.mark.parametrize(
    "request_, reply", [(b"ping\r\n", b"PING"), (b"ping", b"")], ids=["terminated", "unterminated"]
)
def test_exchange_with_module_server(start_server, request_, reply):
    served = Collector()
    server_reports = Collector()

    def upper(text):
        served(text)
        return list(text.upper().encode())

    _, server_port = start_server(upper, server_reports)
    client, replies, reports = client_for(server_port)
    client.transmit(list(request_))
    assert replies.wait() == [list(reply)]
    assert reports.items == []
    if reply:
        assert served.items == ["ping"]
    else:  # the server gave up waiting for the terminator
        assert served.items == []
        assert server_reports.wait() == ["Server exception: recv timeout occurred"]


# --- interpreter exit with transmissions under way ----------------------------------------------


def answer_after_exit(signal, answered, reset):
    """Answers 0.5 s after the subprocess connects to signal (its main thread is done): with a
    reply and a close, or with a reset."""

    def handle(peer, conn):
        peer.requests(read_until_quiet(conn))
        signal.settimeout(20 * SLOW)
        signal.accept()[0].close()
        time.sleep(0.5)
        if reset:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            conn.sendall(b"pong")
        answered(True)

    return handle


@pytest.mark.parametrize("state", ["connecting", "waiting", "reply-due", "report-due"])
def test_interpreter_exit_with_transmission_in_flight(request, peer, state):
    signal = socket.create_server((LOOPBACK, 0))
    request.addfinalizer(signal.close)
    answered = Collector()
    if state == "connecting":
        port = request.getfixturevalue("full_backlog")
    elif state == "waiting":
        port = peer(hold()).port
    else:
        port = peer(answer_after_exit(signal, answered, state == "report-due")).port
    linger = 2 * SLOW
    began = time.monotonic()
    result = run_python("exit_with_transmission", port, signal.getsockname()[1], linger, timeout=30)
    assert time.monotonic() - began < 20 * SLOW
    assert result.returncode == 0, result.stderr
    assert "terminate called" not in result.stderr
    assert "Fatal Python error" not in result.stderr
    assert "CALLBACK" not in result.stdout
    assert result.stdout == "main done\nexit hooks done\n"
    if state in ("reply-due", "report-due"):
        assert answered.items == [True]  # the answer came while the interpreter was exiting


def test_deep_recursion_in_callback_raises_instead_of_crashing():
    # Transmit threads run callbacks on a smaller stack than Python's own threads.
    result = run_python(
        """
        import socket, threading, velotrax
        srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen()
        def serve():
            peer, _ = srv.accept(); peer.recv(100); peer.sendall(b"ok"); peer.close()
        threading.Thread(target=serve, daemon=True).start()
        done, seen = threading.Event(), []
        def depth(n):
            return 0 if n == 0 else 1 + depth(n - 1)
        def callback(reply):
            try:
                seen.append(depth(900))
                nested = []
                for _ in range(200000):
                    nested = [nested]
                repr(nested)
            except RecursionError:
                seen.append("RecursionError")
            finally:
                done.set()
        client = velotrax.Client("127.0.0.1", srv.getsockname()[1])
        client.clientCallback = callback
        client.transmit([1])
        done.wait(20)
        print(seen)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[900, 'RecursionError']"
