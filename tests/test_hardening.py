"""Hostile conditions around the endpoints: an exhausted descriptor table, owners that the
collector must free, fork, inherited descriptors, signals, failed thread creation, Ctrl-C during
stop, long multicast text and stop racing a start.

Scenarios that change limits, fork or play with signals run in a fresh interpreter, which prints
one RESULT line of JSON for the test to judge. Every loop is bounded in count and in time; every
peer talks to 127.0.0.1 (or the multicast group on lo)."""

import errno
import fcntl
import gc
import hashlib
import inspect
import json
import os
import socket
import subprocess
import textwrap
import threading
import time
import weakref

import pytest

import velotrax
from conftest import LOOPBACK, SLOW, Collector, exchange, fd_count, pick_port, read_to_end, run_python

GROUP = "239.255.255.247"
MULTICAST_PORT = 8080
SERVER_REPORT = "Server exception: "


def read_request(conn):
    """What a raw peer takes as one request: everything up to a final CR LF, or to the end."""
    request = b""
    while not request.endswith(b"\r\n") and (chunk := conn.recv(64)):
        request += chunk
    return request


# Shared by every child interpreter.
PRELUDE = """
import errno, json, os, resource, signal, socket, sys, threading, time, warnings

# Forking a process that has threads warns; the children here fork on purpose.
warnings.filterwarnings("ignore", category=DeprecationWarning)
import velotrax

LOOPBACK = "127.0.0.1"
GROUP = "239.255.255.247"
SLOW = 4.0 if os.environ.get("VELOTRAX_SANITIZED") else 1.0


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def read_to_end(sock):
    parts = []
    while chunk := sock.recv(65536):
        parts.append(chunk)
    return b"".join(parts)


def result(**values):
    print("RESULT " + json.dumps(values), flush=True)


def exhaust_descriptors():
    \"\"\"Fills the descriptor table under a lowered limit; returns what release_descriptors takes.\"\"\"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 256), hard))
    fillers = []
    try:
        while len(fillers) < 1024:
            fillers.append(os.open("/dev/null", os.O_RDONLY))
    except OSError as error:
        assert error.errno == errno.EMFILE, error
    assert len(fillers) < 1024
    return fillers, soft, hard


def release_descriptors(exhausted):
    fillers, soft, hard = exhausted
    for fd in fillers:
        os.close(fd)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
"""
PRELUDE += "\n\n" + inspect.getsource(read_request)


def in_child(body, timeout=60):
    """Runs body after PRELUDE in a fresh interpreter; the values of its last RESULT line."""
    done = run_python(PRELUDE + textwrap.dedent(body), timeout=timeout)
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    assert done.returncode == 0 and lines, (
        f"exit status {done.returncode}\nstdout:\n{done.stdout[-4000:]}\nstderr:\n{done.stderr[-4000:]}"
    )
    return json.loads(lines[-1].removeprefix("RESULT "))


def refused(port):
    with socket.socket() as peer:
        return peer.connect_ex((LOOPBACK, port)) == errno.ECONNREFUSED


# --- accept without descriptors ----------------------------------------------------------------

EMFILE_ACCEPT = SERVER_REPORT + "accept exception : " + os.strerror(errno.EMFILE)
# AddressSanitizer opens descriptors of its own while it checks memory, and aborts without them.
needs_free_descriptors_for_itself = pytest.mark.skipif(
    os.environ.get("VELOTRAX_SANITIZED") == "address", reason="the sanitizer itself needs descriptors"
)


@needs_free_descriptors_for_itself
def test_accept_without_descriptors_backs_off_and_recovers():
    got = in_child(
        """
        port = free_port()
        reports = []
        server = velotrax.Server(LOOPBACK, port)
        server.serverCallback = lambda text: bytearray(b"served " + text.encode())
        server.errorCallback = reports.append
        server.start()
        # Connecting needs no new descriptor: the peers' sockets exist before the table fills.
        waiting, late = socket.socket(), socket.socket()
        waiting.settimeout(20 * SLOW)
        late.settimeout(20 * SLOW)

        exhausted = exhaust_descriptors()
        waiting.connect((LOOPBACK, port))
        waiting.sendall(b"waiting\\r\\n")
        time.sleep(0.2)  # the worker meets the connection and the full table
        first, began = len(reports), time.monotonic()
        cpu = sum(os.times()[:2])
        time.sleep(1.0)
        cpu = sum(os.times()[:2]) - cpu
        seconds = time.monotonic() - began
        in_second = reports[first:]
        release_descriptors(exhausted)
        reply = read_to_end(waiting).decode()

        # Stopping while accept keeps failing.
        exhausted = exhaust_descriptors()
        late.connect((LOOPBACK, port))
        time.sleep(0.3)
        began = time.monotonic()
        try:
            server.stop()
            stop_error = None
        except Exception as error:
            stop_error = repr(error)
        stop_seconds = time.monotonic() - began
        release_descriptors(exhausted)
        result(
            reports=len(in_second),
            texts=sorted(set(in_second)),
            cpu=cpu,
            seconds=seconds,
            reply=reply,
            stop_error=stop_error,
            stop_seconds=stop_seconds,
            running=server.running,
        )
        """
    )
    # Each failed accept is reported, but the worker waits between attempts instead of spinning.
    assert got["texts"] == [EMFILE_ACCEPT]
    assert 1 <= got["reports"] < 100, got
    assert got["cpu"] < 0.5 * got["seconds"], got
    assert got["reply"] == "served waiting"
    assert got["stop_error"] is None
    assert got["stop_seconds"] < 4 * SLOW
    assert got["running"] is False


@needs_free_descriptors_for_itself
def test_server_without_a_wake_counter_is_refused():
    got = in_child(
        """
        port = free_port()
        before = fd_count()
        exhausted = exhaust_descriptors()
        try:
            server = velotrax.Server(LOOPBACK, port)
            outcome = "constructed"
        except RuntimeError as error:
            outcome = str(error)
        release_descriptors(exhausted)
        server = None
        result(outcome=outcome, leaked=fd_count() - before)
        """
    )
    assert got == {"outcome": "server eventfd create exception : " + os.strerror(errno.EMFILE), "leaked": 0}


# --- callbacks that refer back to their owner ----------------------------------------------------


class Owner:
    """Holds an endpoint whose callbacks are its own bound methods: a reference cycle through
    the endpoint that only the collector can break."""

    def __init__(self, kind):
        self.port = pick_port()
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
    owners = [Owner(kind) for _ in range(count)]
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


def test_slot_cleared_by_the_collector_acts_as_empty():
    # A Server collected while a peer is mid-request: its worker may reach the callback slots
    # after the collector has cleared them.
    got = in_child(
        """
        import gc, weakref

        class Owner:
            def __init__(self, port):
                self.server = velotrax.Server(LOOPBACK, port)
                self.server.serverCallback = self.handle
                self.server.errorCallback = self.report
                self.server.start()

            def handle(self, text):
                return bytearray(b"re:" + text.encode())

            def report(self, text):
                pass

        port = free_port()
        owner = Owner(port)
        ref = weakref.ref(owner)
        peer = socket.create_connection((LOOPBACK, port), timeout=20 * SLOW)
        peer.sendall(b"half")
        time.sleep(0.2)

        def finish():
            time.sleep(0.3)
            peer.sendall(b" and the rest\\r\\n")

        finisher = threading.Thread(target=finish)
        finisher.start()
        del owner
        gc.collect()
        finisher.join()
        reply = read_to_end(peer).decode()
        result(collected=ref() is None, reply=reply, refused=peer.connect_ex((LOOPBACK, port)) != 0)
        """
    )
    # Whether the worker met the callback or the cleared slot depends on the collector's order.
    assert got["reply"] in ("", "re:half and the rest")
    assert got["collected"] is True


# --- fork ----------------------------------------------------------------------------------------

FORK_SCENARIO = """
    port = free_port()
    server = velotrax.Server(LOOPBACK, port)
    server.serverCallback = lambda text: bytearray(b"re:" + text.encode())
    server.start()

    heard = []
    listener = velotrax.Listener([LOOPBACK])
    listener.listenCallback = heard.append
    listener.start()


    def hear(text, seconds):
        \"\"\"Sends text to the group until the listener has heard it (bounded).\"\"\"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(LOOPBACK))
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                sender.sendto(text.encode(), (GROUP, 8080))
                time.sleep(0.05)
                if text in heard:
                    return True
        return False


    # Transmissions in flight at the fork: some held by a peer that has not answered yet...
    sink = socket.create_server((LOOPBACK, 0), backlog=64)
    held = velotrax.Client(LOOPBACK, sink.getsockname()[1])
    held.timeout = 60
    held_outcomes = []
    held.clientCallback = lambda reply: held_outcomes.append(bytes(reply).decode())
    held.errorCallback = held_outcomes.append
    for _ in range(20):
        held.transmit(list(b"held\\r\\n"))

    # ...and chains of exchanges with the server, starting and ending threads as the fork comes.
    churning = threading.Event()
    churning.set()
    churned = []
    churn = velotrax.Client(LOOPBACK, port)


    def again(reply):
        churned.append(bytes(reply))
        if churning.is_set() and len(churned) < 5000:
            churn.transmit(list(b"churn\\r\\n"))


    churn.clientCallback = again
    churn.errorCallback = churned.append
    for _ in range(4):
        churn.transmit(list(b"churn\\r\\n"))
    time.sleep(0.3)

    readable, writable = os.pipe()
    pid = os.fork()
    if pid == 0:
        # One line per step, so that a step that hangs still leaves the ones before it.
        def tell(**values):
            os.write(writable, (json.dumps(values) + "\\n").encode())

        try:
            os.close(readable)
            began = time.monotonic()
            try:
                OPERATION
                tell(server_error=None)
            except Exception as error:
                tell(server_error=repr(error))
            tell(server_seconds=time.monotonic() - began)
            if "server" in globals():
                tell(server_running=server.running)

            began = time.monotonic()
            try:
                listener.stop()
                tell(listener_stop_error=None)
            except Exception as error:
                tell(listener_stop_error=repr(error))
            tell(listener_stop_seconds=time.monotonic() - began, listener_running=listener.running)
            try:
                listener.start()
                tell(listener_heard=hear("in the child", 5 * SLOW))
                listener.stop()
                tell(listener_restart_error=None)
            except Exception as error:
                tell(listener_restart_error=repr(error))

            replied = threading.Event()
            replies = []
            client = velotrax.Client(LOOPBACK, port)
            client.clientCallback = lambda reply: (replies.append(bytes(reply).decode()), replied.set())
            client.errorCallback = lambda text: (replies.append(text), replied.set())
            client.transmit(list(b"from the child\\r\\n"))
            replied.wait(10 * SLOW)
            tell(client=replies)
        except BaseException as error:
            tell(failure=repr(error))
        finally:
            os._exit(0)

    os.close(writable)
    deadline = time.monotonic() + 60 * SLOW
    while time.monotonic() < deadline:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            status = os.waitstatus_to_exitcode(status)
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        status = "hung"
    child = {}
    with os.fdopen(readable, "rb") as lines:
        for line in lines:
            child.update(json.loads(line))
    churning.clear()

    parent = {"child_status": status, "child": child, "server_running": server.running}
    try:
        with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
            peer.sendall(b"after the fork\\r\\n")
            parent["reply"] = read_to_end(peer).decode()
    except OSError as error:
        parent["reply"] = repr(error)
    parent["listener_running"] = listener.running
    parent["listener_heard"] = hear("in the parent", 5 * SLOW)

    sink.settimeout(10 * SLOW)
    for _ in range(20):
        conn, _ = sink.accept()
        with conn:
            conn.settimeout(10 * SLOW)
            read_request(conn)
            conn.sendall(b"answered")
    deadline = time.monotonic() + 10 * SLOW
    while len(held_outcomes) < 20 and time.monotonic() < deadline:
        time.sleep(0.02)
    parent["held"] = held_outcomes
    result(**parent)
"""


@pytest.mark.parametrize("operation", ["server.stop()", "del server"], ids=["stop", "drop"])
def test_forked_child_can_stop_the_parents_server(operation):
    got = in_child(FORK_SCENARIO.replace("OPERATION", operation), timeout=150)
    child = got["child"]
    assert got["child_status"] == 0, got
    assert "failure" not in child, child
    # In the child: the inherited endpoints stop at once and can start afresh.
    assert child["server_error"] is None, child
    assert child["server_seconds"] < 4 * SLOW, child
    if operation == "server.stop()":
        assert child["server_running"] is False, child
    assert child["listener_stop_error"] is None, child
    assert child["listener_stop_seconds"] < 4 * SLOW, child
    assert child["listener_running"] is False, child
    assert child["listener_restart_error"] is None, child
    assert child["listener_heard"] is True, child
    assert child["client"] == ["re:from the child"], child
    # In the parent: nothing the child did stopped its endpoints.
    assert got["server_running"] is True, got
    assert got["reply"] == "re:after the fork", got
    assert got["listener_running"] is True, got
    assert got["listener_heard"] is True, got
    assert got["held"] == ["answered"] * 20, got


# --- inherited descriptors -----------------------------------------------------------------------


def socket_fds():
    fds = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}").startswith("socket:"):
                fds.add(int(name))
        except FileNotFoundError:
            pass  # the descriptor that listed the directory
    return fds


def close_on_exec(fds):
    """{fd: whether it is closed on exec} for each of fds."""
    return {fd: bool(fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC) for fd in fds}


def server_listening_socket():
    before = socket_fds()
    server = velotrax.Server(LOOPBACK, pick_port())
    server.start()
    try:
        return close_on_exec(socket_fds() - before)
    finally:
        server.stop()


def server_accepted_connection():
    port = pick_port()
    server = velotrax.Server(LOOPBACK, port)
    known, seen = set(), {}

    def look(text):
        seen.update(close_on_exec(socket_fds() - known))
        return bytearray(b"ok")

    server.serverCallback = look
    server.start()
    known.update(socket_fds())
    try:
        with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
            known.add(peer.fileno())  # what remains is the connection the worker accepted
            peer.sendall(b"look\r\n")
            assert read_to_end(peer) == b"ok"
        return seen
    finally:
        server.stop()


def client_socket():
    with socket.create_server((LOOPBACK, 0)) as sink:
        before = socket_fds()
        client = velotrax.Client(LOOPBACK, sink.getsockname()[1])
        outcomes = Collector()
        client.clientCallback = client.errorCallback = outcomes
        client.transmit(list(b"look\r\n"))
        sink.settimeout(10 * SLOW)
        conn, _ = sink.accept()
        with conn:  # the exchange stays open until this peer answers
            seen = close_on_exec(socket_fds() - before - {conn.fileno()})
            conn.settimeout(10 * SLOW)
            read_request(conn)
            conn.sendall(b"ok")
        assert outcomes.wait() == [list(b"ok")]
        return seen


def broadcaster_sockets():
    before = socket_fds()
    broadcaster = velotrax.Broadcaster([LOOPBACK, LOOPBACK])
    seen = close_on_exec(socket_fds() - before)
    del broadcaster
    return seen


def listener_socket():
    before = socket_fds()
    listener = velotrax.Listener([LOOPBACK])
    listener.start()
    try:
        return close_on_exec(socket_fds() - before)
    finally:
        listener.stop()


@pytest.mark.parametrize(
    "opened",
    [server_listening_socket, server_accepted_connection, client_socket, broadcaster_sockets, listener_socket],
    ids=lambda opened: opened.__name__,
)
def test_every_socket_is_closed_on_exec(opened):
    seen = opened()
    assert seen, "no new socket seen"
    assert [fd for fd, closed in seen.items() if not closed] == []


def test_process_started_from_a_callback_holds_no_socket(port):
    helpers = []

    def spawn(text):
        helpers.append(subprocess.Popen(["sleep", str(20 * SLOW)], close_fds=False))
        return bytearray(b"spawned")

    server = velotrax.Server(LOOPBACK, port)
    server.serverCallback = spawn
    server.start()
    try:
        with socket.create_connection((LOOPBACK, port), timeout=5 * SLOW) as peer:
            peer.sendall(b"spawn\r\n")
            reply = b""
            while len(reply) < len(b"spawned") and (chunk := peer.recv(64)):
                reply += chunk
            # The end of the reply comes when the server closes, not when the helper ends.
            try:
                ended = peer.recv(64) == b""
            except TimeoutError:
                ended = False
        server.stop()
        try:
            server.start()  # the helper must not hold the port
            restarted = "started"
        except RuntimeError as error:
            restarted = str(error)
        helper_running = helpers[0].poll() is None
        assert (reply, ended, restarted, helper_running) == (b"spawned", True, "started", True)
        assert exchange(port, b"again\r\n") == b"spawned"
    finally:
        if server.running:
            server.stop()
        for helper in helpers:
            helper.kill()
            helper.wait()


# --- signals -------------------------------------------------------------------------------------

# Starts one endpoint of KIND whose thread stays alive: a Server or Listener worker, or a Client
# transmission waiting for a reply that never comes.
START_ENDPOINT = """
    if KIND == "server":
        endpoint = velotrax.Server(LOOPBACK, free_port())
        endpoint.start()
    elif KIND == "listener":
        endpoint = velotrax.Listener([LOOPBACK])
        endpoint.start()
    else:
        sink = socket.create_server((LOOPBACK, 0))
        endpoint = velotrax.Client(LOOPBACK, sink.getsockname()[1])
        endpoint.timeout = 60
        endpoint.transmit(list(b"wait\\r\\n"))
"""


# --- a worker that cannot be started -------------------------------------------------------------


@pytest.mark.skipif(bool(os.environ.get("VELOTRAX_SANITIZED")), reason="sanitizers reserve huge address space")
@pytest.mark.parametrize("kind", ["server", "listener"])
def test_failed_thread_start_leaves_the_endpoint_stopped(kind):
    got = in_child(
        f"KIND = {kind!r}\n"
        + textwrap.dedent(
            """
            def address_space():
                with open("/proc/self/status") as status:
                    return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

            port = free_port()
            heard = []
            if KIND == "server":
                endpoint = velotrax.Server(LOOPBACK, port)
                endpoint.serverCallback = lambda text: bytearray(b"re:" + text.encode())
            else:
                endpoint = velotrax.Listener([LOOPBACK])
                endpoint.listenCallback = heard.append
            before = fd_count()

            # Room for small allocations, none for a thread's stack.
            limit = resource.getrlimit(resource.RLIMIT_AS)
            resource.setrlimit(resource.RLIMIT_AS, (address_space() + 256 * 1024, limit[1]))
            try:
                endpoint.start()
                error = None
            except Exception as raised:
                error = type(raised).__name__
            finally:
                resource.setrlimit(resource.RLIMIT_AS, limit)
            running = endpoint.running
            leaked = fd_count() - before
            port_free = None
            if KIND == "server":
                try:
                    with socket.socket() as probe:
                        probe.bind((LOOPBACK, port))
                        probe.listen()
                    port_free = True
                except OSError:
                    port_free = False

            endpoint.start()
            if KIND == "server":
                with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
                    peer.sendall(b"later\\r\\n")
                    served = read_to_end(peer).decode() == "re:later"
            else:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
                    deadline = time.monotonic() + 5 * SLOW
                    while not heard and time.monotonic() < deadline:
                        sender.sendto(b"later", (LOOPBACK, 8080))
                        time.sleep(0.05)
                served = heard[:1] == ["later"]
            endpoint.stop()
            result(error=error, running=running, leaked=leaked, port_free=port_free, served=served)
            """
        )
    )
    port_free = True if kind == "server" else None
    assert got == {"error": "RuntimeError", "running": False, "leaked": 0, "port_free": port_free, "served": True}


# --- Ctrl-C during stop --------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["server", "listener"])
def test_interrupt_during_stop_is_raised_at_once(kind):
    got = in_child(
        f"KIND = {kind!r}\n"
        + textwrap.dedent(
            """
            entered, release = threading.Event(), threading.Event()

            def slow(text):
                entered.set()
                release.wait(4 * SLOW)  # without the interpreter lock, like a slow query
                return bytearray(b"late")

            if KIND == "server":
                port = free_port()
                endpoint = velotrax.Server(LOOPBACK, port)
                endpoint.serverCallback = slow
                endpoint.start()
                peer = socket.create_connection((LOOPBACK, port), timeout=20 * SLOW)
                peer.sendall(b"slow\\r\\n")
            else:
                endpoint = velotrax.Listener([LOOPBACK])
                endpoint.listenCallback = slow
                endpoint.start()
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
                    sender.sendto(b"slow", (LOOPBACK, 8080))
            assert entered.wait(10 * SLOW)

            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
            began = time.monotonic()
            try:
                endpoint.stop()
                outcome = "returned"
            except KeyboardInterrupt:
                outcome = "KeyboardInterrupt"
            except RuntimeError as error:
                outcome = str(error)
            seconds = time.monotonic() - began
            release.set()
            # The worker finishes on its own.
            reply = read_to_end(peer).decode() if KIND == "server" else None
            result(outcome=outcome, seconds=seconds, running=endpoint.running, reply=reply)
            """
        )
    )
    assert got["outcome"] == "KeyboardInterrupt", got
    assert got["seconds"] < 2.5 * SLOW, got
    assert (got["running"], got["reply"]) == (False, "late" if kind == "server" else None)


# --- long multicast text -------------------------------------------------------------------------


@pytest.fixture
def listening():
    """A started Listener on loopback: (texts, reports); stopped after the test."""
    listener = velotrax.Listener([LOOPBACK])
    texts, reports = Collector(), Collector()
    listener.listenCallback = texts
    listener.errorCallback = reports
    listener.start()
    yield texts, reports
    listener.stop()


def until_end(texts):
    """What the listener delivered up to the datagram "end", sent last (bounded wait)."""
    deadline = time.monotonic() + 10 * SLOW
    while "end" not in texts.items and time.monotonic() < deadline:
        time.sleep(0.01)
    return list(texts.items)


@pytest.fixture
def broadcaster():
    sender = velotrax.Broadcaster([LOOPBACK])
    sender.enableLoopback(True)
    return sender


@pytest.fixture
def send_raw():
    """send_raw(data): one datagram of exactly these bytes to the group, out of loopback."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(LOOPBACK))
    yield lambda data: sock.sendto(data, (GROUP, MULTICAST_PORT))
    sock.close()


# Only the first 1024 bytes of a datagram are read; these cuts fall inside a character.
@pytest.mark.parametrize(
    "message, text",
    [
        ("a" + "é" * 600, "a" + "é" * 511),  # 1 of 2 bytes
        ("€" * 400, "€" * 341),  # 1 of 3
        ("ab" + "€" * 400, "ab" + "€" * 340),  # 2 of 3
        ("a" + "😀" * 300, "a" + "😀" * 255),  # 3 of 4
    ],
    ids=["2-byte", "3-byte-1", "3-byte-2", "4-byte"],
)
def test_character_cut_at_the_read_limit_is_dropped(listening, broadcaster, message, text):
    texts, reports = listening
    broadcaster.send(message)
    broadcaster.send("end")
    assert (until_end(texts), reports.items) == ([text, "end"], [])


def decode_report(data):
    with pytest.raises(UnicodeDecodeError) as decoding:
        data.decode()
    return f"Listener exception: UnicodeDecodeError: {decoding.value}"


# What a cut does not excuse: a datagram that fits whole is decoded as it is, and bytes that are
# invalid before the cut stay invalid.
@pytest.mark.parametrize(
    "data, outcome",
    [
        (("a" + "€" * 400).encode(), ("text", "a" + "€" * 341)),
        (("😀" * 300).encode(), ("text", "😀" * 256)),
        (b"abc\xc3", ("report", decode_report(b"abc\xc3"))),
        (b"z" * 1023 + b"\xc3", ("report", decode_report(b"z" * 1023 + b"\xc3"))),
        (b"\xff" + ("é" * 600).encode(), ("report", decode_report(b"\xff"))),
    ],
    ids=["cut-on-3-byte-boundary", "cut-on-4-byte-boundary", "short-incomplete", "1024-incomplete", "invalid-then-cut"],
)
def test_cut_excuses_only_the_character_it_splits(listening, send_raw, data, outcome):
    texts, reports = listening
    send_raw(data)
    send_raw(b"end")
    kind, expected = outcome
    if kind == "text":
        assert (until_end(texts), reports.items) == ([expected, "end"], [])
    else:
        assert (until_end(texts), reports.items) == (["end"], [expected])


# --- stop racing a start -------------------------------------------------------------------------

STOP_TIMED_OUT = "server socket close time out error : " + os.strerror(errno.ETIMEDOUT)


def test_stop_is_not_fooled_by_a_start_right_after_it(port, capfd):
    # Another thread starts the server again the moment the stopped worker has ended; the
    # stop waits for the worker it stopped, not for whichever one runs later.
    server = velotrax.Server(LOOPBACK, port)
    server.serverCallback = lambda text: bytearray(b"ok")
    server.start()
    outcomes = []
    deadline = time.monotonic() + 120 * SLOW
    try:
        for _ in range(200):
            if time.monotonic() > deadline:
                break
            stopped = []

            def stop():
                try:
                    server.stop()
                    stopped.append("stopped")
                except RuntimeError as error:
                    stopped.append(str(error))

            def restart():
                give_up = time.monotonic() + 10 * SLOW
                while time.monotonic() < give_up:
                    try:
                        server.start()
                        return
                    except RuntimeError:
                        pass  # the old worker still runs

            stopper, starter = threading.Thread(target=stop), threading.Thread(target=restart)
            starter.start()
            stopper.start()
            stopper.join()
            starter.join()
            outcomes += stopped
            if stopped != ["stopped"]:
                break
        assert server.running is True
        assert exchange(port) == b"ok"
    finally:
        if server.running:
            server.stop()
    assert set(outcomes) == {"stopped"}, f"{outcomes.count(STOP_TIMED_OUT)} of {len(outcomes)}: {outcomes[-1]}"
    assert len(outcomes) >= 20
    capfd.readouterr()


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
