"""Signals and the threads that velotrax starts. A worker begins with the signal mask of the
thread that started it, as a threading.Thread does: callbacks, and the programs they start, see
the signals the program expects them to see, and a program that blocks a signal to collect it
with sigwait still collects it. Signals therefore reach velotrax's own waits, which retry."""

import errno
import os
import textwrap

import pytest

from child import in_child
from support import SLOW

# In a child: starts an endpoint of KIND whose callback is `callback`, and defines provoke(),
# which makes the worker run that callback once.
START = {
    "server": """
        port = free_port()
        endpoint = velotrax.Server(LOOPBACK, port)
        endpoint.serverCallback = lambda text: (callback(text), bytearray(b"ok"))[1]
        endpoint.start()

        def provoke():
            with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
                peer.sendall(b"go\\r\\n")
                read_to_end(peer)
        """,
    "listener": """
        endpoint = velotrax.Listener([LOOPBACK])
        endpoint.listenCallback = callback
        endpoint.start()
        sender = velotrax.Broadcaster([LOOPBACK])
        sender.enableLoopback(True)

        def provoke():
            deadline = time.monotonic() + 10 * SLOW
            while not called.is_set() and time.monotonic() < deadline:
                sender.send("go")
                called.wait(0.1)
        """,
    "client": """
        sink = socket.create_server((LOOPBACK, 0))
        endpoint = velotrax.Client(LOOPBACK, sink.getsockname()[1])
        endpoint.clientCallback = callback
        sink.settimeout(10 * SLOW)

        def provoke():
            endpoint.transmit(list(b"go\\r\\n"))
            conn, _ = sink.accept()
            with conn:
                read_request(conn)
                conn.sendall(b"ok")
        """,
}

CALLBACK = """
    seen = {}
    called = threading.Event()

    def callback(value):
        if called.is_set():
            return
        seen["mask"] = sorted(int(s) for s in signal.pthread_sigmask(signal.SIG_BLOCK, []))
        helper = subprocess.Popen(["sleep", "60"])
        seen["helper"] = helper
        called.set()
    """


@pytest.mark.parametrize("kind", ["server", "listener", "client"])
@pytest.mark.parametrize("blocked", [[], ["SIGUSR1"]], ids=["nothing-blocked", "sigwait-style"])
def test_callbacks_run_with_the_starters_signal_mask(kind, blocked):
    got = in_child(
        f"KIND, BLOCKED = {kind!r}, {blocked!r}\n"
        + textwrap.dedent(CALLBACK)
        + """
signal.signal(signal.SIGUSR1, lambda signum, frame: None)
signal.pthread_sigmask(signal.SIG_BLOCK, {getattr(signal, name) for name in BLOCKED})
starter = sorted(int(s) for s in signal.pthread_sigmask(signal.SIG_BLOCK, []))
"""
        + textwrap.dedent(START[kind])
        + """
provoke()
called.wait(10 * SLOW)
helper = seen["helper"]
# A program started from a callback ends on SIGTERM like one started by the program itself.
helper.terminate()
try:
    helper_status = helper.wait(10 * SLOW)
except subprocess.TimeoutExpired:
    helper.kill()
    helper_status = "still running after SIGTERM"
# The program collects a signal it blocked; no worker takes it first.
collected = None
if BLOCKED:
    os.kill(os.getpid(), signal.SIGUSR1)
    time.sleep(0.2)
    collected = signal.sigtimedwait({signal.SIGUSR1}, 5 * SLOW) is not None
result(starter=starter, callback=seen["mask"], helper_status=helper_status, collected=collected)
"""
    )
    assert got["callback"] == got["starter"], got
    assert got["helper_status"] == -15, got
    assert got["collected"] is (True if blocked else None), got


@pytest.mark.parametrize("side", ["server", "client"])
def test_exchange_survives_a_rain_of_signals(side):
    # The worker does not block the signal, so each one interrupts whatever wait it is in.
    got = in_child(
        f"SIDE = {side!r}\n"
        + """
signal.signal(signal.SIGUSR1, lambda signum, frame: None)
signal.siginterrupt(signal.SIGUSR1, True)
reports = []
if SIDE == "server":
    port = free_port()
    server = velotrax.Server(LOOPBACK, port)
    server.serverCallback = lambda text: bytearray(b"re:" + text.encode())
    server.errorCallback = reports.append
    server.start()
else:
    sink = socket.create_server((LOOPBACK, 0))
    replies = []
    client = velotrax.Client(LOOPBACK, sink.getsockname()[1])
    client.timeout = 20
    client.clientCallback = lambda reply: replies.append(bytes(reply).decode())
    client.errorCallback = reports.append
    client.transmit(list(b"question\\r\\n"))

# The main thread, and the raining thread started after this, block the signal: each one goes
# to a thread that does not, velotrax's.
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
done = threading.Event()
sent = []

def rain():
    while not done.is_set() and len(sent) < 3000:
        os.kill(os.getpid(), signal.SIGUSR1)
        sent.append(1)
        time.sleep(0.002)

rainer = threading.Thread(target=rain)
rainer.start()
try:
    if SIDE == "server":
        with socket.create_connection((LOOPBACK, port), timeout=20 * SLOW) as peer:
            peer.sendall(b"first half, ")
            time.sleep(1.0)
            peer.sendall(b"second half\\r\\n")
            outcome = read_to_end(peer).decode()
    else:
        sink.settimeout(20 * SLOW)
        conn, _ = sink.accept()
        with conn:
            conn.settimeout(20 * SLOW)
            read_request(conn)
            conn.sendall(b"first half, ")
            time.sleep(1.0)
            conn.sendall(b"second half")
        deadline = time.monotonic() + 20 * SLOW
        while not (replies or reports) and time.monotonic() < deadline:
            time.sleep(0.01)
        outcome = replies[0] if replies else None
finally:
    done.set()
    rainer.join()
pending = signal.SIGUSR1 in signal.sigpending()
result(outcome=outcome, reports=reports, sent=len(sent), pending=pending)
"""
    )
    expected = "re:first half, second half" if side == "server" else "first half, second half"
    assert (got["outcome"], got["reports"]) == (expected, []), got
    if side == "server":
        # The signals went to the worker, which lives on: none is left pending for nobody.
        assert got["pending"] is False, got


def test_reply_to_a_vanished_peer_does_not_raise_sigpipe():
    # SIGPIPE at its default disposition kills the process if a send raises it.
    got = in_child(
        """
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
reports = []
replied = threading.Event()
port = free_port()
server = velotrax.Server(LOOPBACK, port)

def answer(text):
    time.sleep(0.3)  # the peer is gone by now
    return bytearray(4_000_000)

server.serverCallback = answer
server.errorCallback = lambda report: (reports.append(report), replied.set())
server.start()
peer = socket.create_connection((LOOPBACK, port), timeout=10 * SLOW)
peer.sendall(b"hello\\r\\n")
peer.close()
replied.wait(10 * SLOW)
server.stop()
result(reports=reports)
"""
    )
    reports = got["reports"]
    assert len(reports) == 1, got
    assert reports[0] in [
        f"Server exception: server send exception : {os.strerror(e)}" for e in (errno.EPIPE, errno.ECONNRESET)
    ], got


# --- Ctrl-C during stop --------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["server", "listener"])
def test_interrupt_during_stop_is_raised_at_once(kind):
    got = in_child(
        f"KIND = {kind!r}\n"
        + textwrap.dedent(
            """
            # What a program started from a terminal gets; from a background job, nohup or cron
            # it inherits SIGINT ignored, and the interpreter then sets no handler of its own.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            slow = Slow(4 * SLOW)
            endpoint, peer = start_busy(KIND, slow)
            assert slow.entered.wait(10 * SLOW)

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
            slow.release.set()
            # The worker finishes on its own.
            reply = read_to_end(peer).decode() if KIND == "server" else None
            result(outcome=outcome, seconds=seconds, running=endpoint.running, reply=reply)
            """
        )
    )
    assert got["outcome"] == "KeyboardInterrupt", got
    assert got["seconds"] < 2.5 * SLOW, got
    assert (got["running"], got["reply"]) == (False, "late" if kind == "server" else None)
