"""Resources the system can run out of or hand on: descriptors (an exhausted table, sockets a
spawned program would inherit) and threads. Scenarios that change limits run in a child
interpreter."""

import errno
import fcntl
import os
import socket
import subprocess
import textwrap

import pytest

import velotrax
from child import in_child
from support import LOOPBACK, SLOW, Collector, exchange, free_port, read_request, read_to_end

SERVER_REPORT = "Server exception: "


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
    server = velotrax.Server(LOOPBACK, free_port())
    server.start()
    try:
        return close_on_exec(socket_fds() - before)
    finally:
        server.stop()


def server_accepted_connection():
    port = free_port()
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
