"""How the endpoints meet the process they live in: a process stopped (SIGSTOP, Ctrl-Z, a
debugger) and continued, and a program that closed its standard streams. The endpoints run in a
child interpreter; this test is their peer, from outside it."""

import os
import signal
import socket
import subprocess
import time

import pytest

from child import child_argv, child_env, result_of
from support import LOOPBACK, MULTICAST_PORT, SLOW, free_port, read_to_end


class Child:
    """A program of children/ with args in a child interpreter, which writes "READY" and later
    "RESULT {json}" lines with note() and result() to a copy of its standard output (which it may
    close)."""

    def __init__(self, name, *args):
        self.process = subprocess.Popen(
            child_argv(name, *args),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=child_env(),
        )
        self.lines = []

    def wait_for_line(self, prefix):
        for line in self.process.stdout:  # ends with the child's output
            self.lines.append(line.rstrip("\n"))
            if line.startswith(prefix):
                return line.rstrip("\n")
        raise AssertionError(f"the child ended without {prefix!r}: {self.finish()}")

    def finish(self, timeout=60):
        out, err = self.process.communicate(timeout=timeout * SLOW)
        self.lines += out.splitlines()
        return self.process.returncode, err[-4000:]

    def result(self):
        status, err = self.finish()
        assert status == 0, (status, err, self.lines)
        got = result_of("\n".join(self.lines))
        assert got is not None, (self.lines, err)
        return got

    def kill(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGCONT)
            self.process.kill()
            self.process.communicate()


@pytest.fixture
def child():
    started = []

    def make(name, *args):
        started.append(Child(name, *args))
        return started[-1]

    yield make
    for each in started:
        each.kill()


# --- stopped and continued -----------------------------------------------------------------------


@pytest.mark.parametrize("stopped_for", [1.0, 4.5], ids=["within-the-receive-wait", "past-the-receive-wait"])
def test_a_request_that_arrives_while_the_process_is_stopped_is_answered(child, stopped_for):
    # The worker waits for the request in its read, bounded by 3 s. The process is stopped
    # meanwhile, the whole request arrives, and the process continues: whether or not the wait
    # had time left, what arrived is read and answered.
    port = free_port()
    served = child("serving", port)
    served.wait_for_line("READY")
    with socket.create_connection((LOOPBACK, port), timeout=30 * SLOW) as peer:
        time.sleep(0.3)  # the worker is in its read
        os.kill(served.process.pid, signal.SIGSTOP)
        try:
            time.sleep(stopped_for)
            peer.sendall(b"while stopped\r\n")
            time.sleep(0.2)
        finally:
            os.kill(served.process.pid, signal.SIGCONT)
        assert read_to_end(peer) == b"re:while stopped"
    served.kill()
    assert not any("recv timeout occurred" in line for line in served.lines), served.lines


def test_a_reply_that_arrives_while_the_client_is_stopped_is_delivered(child):
    # The Client waits for its reply for at most its time-out (1 s); the process is stopped past
    # it, and the reply arrives meanwhile.
    with socket.create_server((LOOPBACK, 0)) as listening:
        transmitting = child("transmitting", listening.getsockname()[1])
        listening.settimeout(30 * SLOW)
        connection, _ = listening.accept()
        with connection:
            connection.settimeout(30 * SLOW)
            assert connection.recv(64) == b"hello\r\n"
            time.sleep(0.2)  # the worker waits for the reply
            os.kill(transmitting.process.pid, signal.SIGSTOP)
            try:
                time.sleep(2.5)
                connection.sendall(b"late but here")
                connection.shutdown(socket.SHUT_WR)
                time.sleep(0.2)
            finally:
                os.kill(transmitting.process.pid, signal.SIGCONT)
        assert transmitting.result() == {"outcomes": ["late but here"]}


# --- closed standard streams ---------------------------------------------------------------------

# The child closes one standard descriptor, then makes and uses every endpoint; each report goes
# to standard output (no errorCallback anywhere). The test, from outside, is the Server's peer.

REPORTS = [
    "Server exception: ValueError: internal detail",
    "Listener exception: ZeroDivisionError: division by zero",
    "client receive exception: ",
    "wake_fd written: 8",
]


@pytest.mark.parametrize("closed", [0, 1, 2])
def test_a_report_line_never_reaches_a_peer_when_a_standard_stream_is_closed(child, closed):
    port, bare_port = free_port(), free_port()
    running = child("closed_stream", closed, port, bare_port)
    running.wait_for_line("READY")

    def ask(request, where=port):
        with socket.create_connection((LOOPBACK, where), timeout=30 * SLOW) as peer:
            peer.sendall(request)
            return read_to_end(peer)

    replies = {
        "raises": ask(b"boom\r\n"),
        "not UTF-8": ask(b"\xff\xfe\r\n"),
        "held": ask(b"hold\r\n"),
        "no callback": ask(b"anyone?\r\n", bare_port),
        "quit": ask(b"quit\r\n"),
    }
    got = running.result()
    # A failed exchange ends with the connection closed and nothing sent.
    assert replies == {"raises": b"", "not UTF-8": b"", "held": b"held", "no callback": b"", "quit": b"bye"}
    # The number stays free whatever the endpoints hold.
    assert got["taken_at"] == dict.fromkeys(["made", "started", "in the exchange", "listener", "broadcaster"], False)
    output = "\n".join(running.lines)
    for line in REPORTS:
        # With standard output closed its lines are lost, and nothing waits for them.
        assert (line in output) == (closed != 1), (line, running.lines)


@pytest.mark.parametrize("kind", ["server", "listener"])
def test_stop_outlives_a_stop_of_the_process_past_its_bound(child, kind):
    # stop() waits at most 5 s for a worker in its callback; the process is stopped for longer
    # meanwhile. The worker ends as soon as it runs again, and stop() is no time-out.
    stopping = child("stopping", kind)
    stopping.wait_for_line("STOPPING")
    time.sleep(0.1)
    os.kill(stopping.process.pid, signal.SIGSTOP)
    try:
        time.sleep(6.5)
    finally:
        os.kill(stopping.process.pid, signal.SIGCONT)
    assert stopping.result() == {"outcome": "stopped", "running": False}
