"""Resources the system can run out of or hand on: descriptors (an exhausted table, sockets a
spawned program would inherit) and threads. Scenarios that change limits run in a child
interpreter."""

import errno
import fcntl
import os
import socket
import subprocess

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
    got = in_child("accept_without_descriptors")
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
    got = in_child("no_wake_counter")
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
    got = in_child("failed_thread_start", kind)
    port_free = True if kind == "server" else None
    assert got == {"error": "RuntimeError", "running": False, "leaked": 0, "port_free": port_free, "served": True}
