"""Every way a served connection ends keeps its reply. Whatever ends it (the server stopping,
dropped or collected, the interpreter exiting, the oldest lingering connection making room, or a
bound of the lingering close), what the peer already sent is read before the close, so the close
ends the stream instead of resetting it and destroying the part of the reply still on its way.
Every end also ends the stream with shutdown, so a copy of the descriptor that a fork made keeps
nothing open."""

import gc
import os
import select
import socket
import subprocess
import threading
import time
import types

import pytest

import velotrax
from child import NO_LEAK_CHECK, child_argv, in_child, into_a_small_pipe
from support import (
    LOOPBACK,
    SLOW,
    Holding,
    all_acknowledged,
    free_port,
    lingering_peer,
    lingers,
    read_to_end,
    server_end_open,
    server_ends_open,
    wait_until,
)

# The reply to the peer under test. It fits in the kernel's buffers of a loopback connection whose
# peer reads nothing yet, so the server's send completes and the connection lingers with the
# reply still on its way.
REPLY = os.urandom(2 << 20)
BIG_REPLY = 8 << 20  # does not fit: the worker stays in its send until the peer reads


def connect(port):
    return socket.create_connection((LOOPBACK, port), timeout=20 * SLOW)


class Exchanges:
    """Serves "a" with REPLY, "b" once `release` is set (after `entered`), "big" with BIG_REPLY
    and anything else with b"ok", holding the reply to "hold" as `holding` does."""

    def __init__(self, hold=None):
        self.entered = threading.Event()
        self.release = threading.Event()
        self.hold = hold  # what "b" waits for instead of release
        self.holding = Holding()

    def __call__(self, text):
        if text == "a":
            return bytearray(REPLY)
        if text == "b":
            self.entered.set()
            self.hold() if self.hold else self.release.wait(20 * SLOW)
            return bytearray(b"b")
        if text == "big":
            return bytearray(BIG_REPLY)
        return self.holding(text)


def lingering_with_a_late_byte(port, exchanges, before_late=lambda: None):
    """Peer A, answered and lingering with its reply unread, which sends one more byte while the
    worker is busy with peer B's callback. Returns (A, B)."""
    a = connect(port)
    a.sendall(b"a\r\n")
    before_late()
    b = connect(port)
    b.sendall(b"b\r\n")
    # The worker took B only once A's reply was out: A lingers.
    assert exchanges.entered.wait(20 * SLOW)
    a.sendall(b"!")
    return a, b


def assert_whole_reply_then_end(peer, reply=REPLY):
    with peer:
        got = read_to_end(peer)  # a reset raises ConnectionResetError here
    assert len(got) == len(reply) and got == reply


def release_after(exchanges, delay=0.3):
    timer = threading.Timer(delay, exchanges.release.set)
    timer.start()
    return timer


def end_by_stop(server, exchanges):
    release_after(exchanges)
    server.stop()


def end_by_drop(holder, exchanges):
    release_after(exchanges)
    holder.clear()


def end_by_collection(holder, exchanges):
    server = holder.pop()
    # server -> slot -> bound method -> tuple -> server: only the collector can free it.
    server.serverCallback = types.MethodType(lambda me, text: exchanges(text), (server,))
    del server
    release_after(exchanges)
    gc.collect()


@pytest.mark.parametrize("end", ["stop", "drop", "collection"])
def test_the_end_of_the_server_keeps_a_lingering_reply(end):
    exchanges = Exchanges()
    port = free_port()
    server = velotrax.Server(LOOPBACK, port)
    server.serverCallback = exchanges
    server.start()
    holder = [server]
    try:
        a, b = lingering_with_a_late_byte(port, exchanges)
        if end == "stop":
            end_by_stop(server, exchanges)
        del server
        if end == "drop":
            end_by_drop(holder, exchanges)
        elif end == "collection":
            end_by_collection(holder, exchanges)
        assert_whole_reply_then_end(a)
        with b:
            assert read_to_end(b) == b"b"
        with socket.socket() as probe:
            assert probe.connect_ex((LOOPBACK, port)) != 0  # the server has ended
    finally:
        exchanges.release.set()
        for left in holder:
            if left.running:
                left.stop()


def test_making_room_for_a_new_lingering_connection_keeps_the_oldest_reply(start_server):
    exchanges = Exchanges()
    _, port = start_server(exchanges)
    idle = []

    def fill():
        # 31 more lingering peers: with A, as many as may linger.
        for _ in range(31):
            peer = lingering_peer(port, exchanges.holding)
            idle.append(peer)
            assert read_to_end(peer) == b"ok"

    try:
        a, b = lingering_with_a_late_byte(port, exchanges, before_late=fill)
        # B lingers too, on purpose: its reply makes the 33rd, and A, the oldest, ends.
        b.sendall(b"!")
        assert all_acknowledged(a) and all_acknowledged(b)
        assert all(server_ends_open([a, *idle])), "fewer than 32 lingered"
        exchanges.release.set()
        with b:
            assert read_to_end(b) == b"b"
            assert lingers(b)
        assert wait_until(lambda: not server_end_open(a), 2 * SLOW), "the oldest was not ended"
        assert all(server_ends_open(idle))
        assert_whole_reply_then_end(a)
    finally:
        exchanges.release.set()
        for peer in idle:
            peer.close()


def test_the_time_bound_keeps_a_lingering_reply(start_server):
    # B's callback outlasts A's time bound: the worker next sees A past its bound with the late
    # byte queued.
    exchanges = Exchanges(hold=lambda: time.sleep(5.5))
    _, port = start_server(exchanges)
    a, b = lingering_with_a_late_byte(port, exchanges)
    assert server_end_open(a)  # its reply unread: A lingers
    with b:
        assert read_to_end(b) == b"b"
    assert wait_until(lambda: not server_end_open(a), 10 * SLOW), "A outlived its bound"
    assert_whole_reply_then_end(a)


def test_the_byte_bound_keeps_a_lingering_reply(start_server):
    exchanges = Exchanges()
    _, port = start_server(exchanges)
    a = connect(port)
    a.sendall(b"a\r\n")
    # The reply is on its way, so the request was read alone.
    assert select.select([a], [], [], 20 * SLOW)[0]
    # Past the 1 MiB that a lingering peer may send, then no more: the server stops reading it,
    # and at its time bound reads what is queued before the close, which ends the stream.
    sender = threading.Thread(target=a.sendall, args=(b"z" * ((1 << 20) + (32 << 10)),))
    sender.start()
    sender.join(20 * SLOW)
    assert not sender.is_alive()
    assert_whole_reply_then_end(a)


def test_interpreter_exit_keeps_a_lingering_reply(tmp_path):
    reply_file = tmp_path / "reply"
    reply_file.write_bytes(REPLY)
    port = free_port()
    with subprocess.Popen(
        child_argv("exit_while_lingering", port, BIG_REPLY, reply_file),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    ) as child:
        assert child.stdout.readline() == "serving\n"
        a = connect(port)
        a.sendall(b"a\r\n")
        b = connect(port)
        b.sendall(b"b\r\n")
        assert b.recv(1)  # the worker is on B's reply: A lingers
        a.sendall(b"!")
        child.stdin.close()  # exit, with B's reply still being sent
        time.sleep(0.3)
        got = 1 + len(read_to_end(b))
        b.close()
        assert got == BIG_REPLY
        assert_whole_reply_then_end(a)
        assert child.wait(30 * SLOW) == 0


# --- a fork while an exchange is in flight ------------------------------------------------------


@pytest.mark.parametrize(
    "mode, reply",
    [("reply", "ok"), ("framed by shutdown", "ok"), ("raised", ""), ("no callback", "")],
)
def test_a_forked_copy_never_holds_a_finished_connection_open(mode, reply):
    got = in_child("fork_in_exchange", mode, env=NO_LEAK_CHECK)
    assert got == {"reply": reply, "ended": True, "alive": True}


@pytest.mark.parametrize("how", ["stop", "drop"])
def test_a_child_that_lets_go_of_a_server_closes_every_copy(how):
    got = in_child("child_lets_go", how, env=NO_LEAK_CHECK)
    # From the fork on, the child holds none of the parent's: in place of the listening socket,
    # the wake counter, the connection in flight and the lingering one, four placeholders.
    (held, covered), (held_after, covered_after) = got["before"], got["after"]
    assert held == [] and len(covered) == 4, got
    # Letting go frees them; after a stop the child's idle Server has a wake counter of its own.
    assert covered_after == [] and len(held_after) == (1 if how == "stop" else 0), got
    # The parent's exchanges went on untouched.
    assert (got["reply"], got["lingered"]) == ("ok", 2 << 20), got


# --- output under signals -----------------------------------------------------------------------


def test_output_lines_survive_signals_into_a_slow_pipe():
    cycles = 300
    out = []
    with into_a_small_pipe("noisy_stops", cycles, free_port()) as child:
        deadline = time.monotonic() + 120 * SLOW
        while time.monotonic() < deadline:
            chunk = os.read(child.stdout.fileno(), 64)
            if not chunk:
                break
            out.append(chunk)
            time.sleep(0.002)
        assert child.wait(30 * SLOW) == 0, child.stderr.read()
    lines = b"".join(out).decode().splitlines()
    # Every stop writes its line; its worker writes one too when the stop found it waiting.
    assert lines.count("wake_fd written: 8") == cycles
    assert set(lines) <= {"wake_fd written: 8", "GOT WAKE EVENT"}, "a line came apart"


def test_a_line_waiting_for_room_lets_other_threads_run():
    with into_a_small_pipe("stopped_into_a_full_pipe", free_port()) as child:
        assert child.stderr.readline() == b"stopping\n"
        time.sleep(2)  # the reader stalls
        out = child.stdout.read()
        assert child.wait(20 * SLOW) == 0
        ticks = int(child.stderr.read().split()[-1])
    assert b"wake_fd written: 8\n" in out  # the line waited, and arrived
    assert ticks >= 5, f"the other thread ran {ticks} times in 2 s"


def test_a_report_longer_than_the_pipe_arrives_whole_on_a_non_blocking_stdout():
    text = "".join(f"{n:07d}" for n in range(30_000))
    with into_a_small_pipe("long_report", free_port()) as child:
        assert child.stderr.readline() == b"asked\n"
        time.sleep(1)  # the reader is late: the pipe is full, the rest of the line waits
        out = child.stdout.read().decode()
        assert child.wait(30 * SLOW) == 0
        assert child.stderr.read() == b"ended\n"
    assert f"Server exception: ValueError: {text}\n" in out, f"{len(out)} characters arrived"
    assert "\nwake_fd written: 8\n" in out  # and the lines after it, whole too
