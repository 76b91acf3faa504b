"""Server start, stop, restart and destruction, including the failures start reports."""

import errno
import os
import socket
import threading
import time

import pytest

import velotrax
from child import in_child, run_python
from support import LOOPBACK, SLOW, exchange, fd_count, free_port, wait_for


def echo(text):
    return list(text.encode())


def refused(port):
    with socket.socket() as peer:
        return peer.connect_ex(("127.0.0.1", port)) == errno.ECONNREFUSED


def test_start_stop_start_on_same_port(port, capfd):
    server = velotrax.Server("127.0.0.1", port)
    server.serverCallback = echo
    woken = 0
    for _ in range(3):
        server.start()
        assert server.running is True
        assert exchange(port) == b"ping"
        time.sleep(0.3 * SLOW)  # let the worker get back to waiting
        server.stop()
        assert server.running is False
        out = capfd.readouterr().out.splitlines()
        # A stop that meets the worker between an exchange and its next wait ends it at the
        # loop test instead, without the wake line.
        assert sorted(out) in (["GOT WAKE EVENT", "wake_fd written: 8"], ["wake_fd written: 8"])
        woken += "GOT WAKE EVENT" in out
        assert refused(port)
    assert woken >= 1


def test_stop_on_idle_server_does_not_end_next_start(port, capfd):
    server = velotrax.Server("127.0.0.1", port)
    server.serverCallback = echo
    started = time.monotonic()
    server.stop()
    assert time.monotonic() - started < 1.0 * SLOW
    assert capfd.readouterr().out.splitlines() == ["wake_fd written: 8"]
    server.start()
    assert exchange(port, b"after\r\n") == b"after"
    assert server.running is True
    server.stop()


def test_restart_right_after_serving(port):
    server = velotrax.Server("127.0.0.1", port)
    server.serverCallback = echo
    server.start()
    for i in range(5):
        assert exchange(port, b"x%d\r\n" % i) == b"x%d" % i
        server.stop()
        server.start()
    assert exchange(port) == b"ping"
    server.stop()


@pytest.mark.parametrize(
    "address, occupy, error",
    [
        ("127.0.0.1", True, errno.EADDRINUSE),
        ("localhost", False, errno.EADDRNOTAVAIL),
        ("1.2.3.4.5", False, errno.EADDRNOTAVAIL),
    ],
    ids=["in-use", "host-name", "not-an-address"],
)
def test_bind_failure(port, address, occupy, error):
    holder = socket.socket()
    if occupy:
        holder.bind(("127.0.0.1", port))
        holder.listen()
    before = fd_count() - 1  # the holder goes below
    server = velotrax.Server(address, port)
    with pytest.raises(RuntimeError) as failure:
        server.start()
    assert str(failure.value) == "server bind exception : " + os.strerror(error)
    assert server.running is False
    holder.close()
    del server
    assert fd_count() == before


def test_start_after_failed_start_closes_the_leftover_socket(port):
    holder = socket.socket()
    holder.bind(("127.0.0.1", port))
    holder.listen()
    server = velotrax.Server("127.0.0.1", port)
    server.serverCallback = echo
    for _ in range(3):
        with pytest.raises(RuntimeError):
            server.start()
    count = fd_count()
    holder.close()
    server.start()
    # the new socket replaced the leftover one; the holder's is gone
    assert fd_count() == count - 1
    assert exchange(port) == b"ping"
    server.stop()


def test_stop_after_failed_start_times_out(port):
    holder = socket.socket()
    holder.bind(("127.0.0.1", port))
    holder.listen()
    server = velotrax.Server("127.0.0.1", port)
    with pytest.raises(RuntimeError):
        server.start()
    started = time.monotonic()
    with pytest.raises(RuntimeError) as failure:
        server.stop()
    assert str(failure.value) == "server socket close time out error : " + os.strerror(errno.ETIMEDOUT)
    assert 4.9 < time.monotonic() - started < 30 * SLOW
    holder.close()


def test_start_while_running_is_refused_and_leaves_worker_alone(start_server):
    server, port = start_server(callback=echo)
    with pytest.raises(RuntimeError) as failure:
        server.start()
    assert str(failure.value) == "server already running : " + os.strerror(errno.EALREADY)
    assert server.running is True
    assert exchange(port) == b"ping"


def test_empty_address_listens_everywhere():
    # A port above 16 bits is refused: tests/test_ports.py.
    port = free_port()
    server = velotrax.Server("", port)
    server.serverCallback = echo
    server.start()
    try:
        assert exchange(port) == b"ping"
    finally:
        server.stop()


def test_running_written_false_ends_after_current_exchange(start_server, capfd):
    inside, release = threading.Event(), threading.Event()

    def slow(text):
        inside.set()
        release.wait(10 * SLOW)
        return list(text.encode())

    server, port = start_server(callback=slow)
    replies = []
    peer = threading.Thread(target=lambda: replies.append(exchange(port)))
    peer.start()
    assert inside.wait(10 * SLOW)
    server.running = False
    release.set()
    peer.join()
    assert replies == [b"ping"]  # the exchange under way still completes
    assert wait_for(lambda: refused(port))
    server.stop()  # returns at once: the socket is already closed
    assert "wake_fd written: 8" in capfd.readouterr().out
    server.start()  # the pending wake signal must not end this worker
    assert exchange(port) == b"ping"


def test_running_written_false_waits_for_a_connection_not_a_signal():
    # Signals land on the worker only (the main thread blocks them after the start): each
    # interrupted wait resumes, and the worker leaves after the connection that wakes it.
    got = in_child("running_false_under_signals")
    assert got == {
        "refused_start": "server already running : " + os.strerror(errno.EALREADY),
        "reply": "ping",
        "again": "ping",
    }


def test_destroying_started_server_releases_port_and_descriptors(port):
    before = fd_count()
    server = velotrax.Server("127.0.0.1", port)
    server.serverCallback = echo
    server.start()
    assert exchange(port) == b"ping"
    del server
    assert refused(port)
    assert fd_count() == before


def test_exit_with_server_started_and_never_stopped(port):
    result = run_python(
        f"""
        import velotrax
        server = velotrax.Server("127.0.0.1", {port})
        server.serverCallback = lambda text: [1]
        server.start()
        kept = [server]
        """,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    assert "terminate called" not in result.stderr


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
