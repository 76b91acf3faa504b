"""Every call that velotrax makes of the system, failed on purpose, one at a time.

Each case runs in a child interpreter with tests/faultinject.c preloaded: it fails the nth call of
one kind that the module itself makes (never the test's own peer sockets), on the caller's thread
or on velotrax's workers, once, with a chosen errno. The child (tests/children/fault_case.py) arms
the fault, runs one phase of an endpoint, then uses the endpoint normally, in cycles; the case then
checks what the user saw (the RuntimeError raised, or the report given to errorCallback, or
nothing at all where a retry is the answer), that the fault was met, that the same object serves
again, and that no descriptor, thread or (on the debug interpreter) reference was left behind.

Call sites (src/common/sys/kernel.cpp makes every socket, wait and wake-counter call; these are the
steps that reach them), each failed by at least one case:
  Server()          eventfd
  Server.start      socket, setsockopt SO_REUSEADDR, ioctl FIONBIO, bind, listen, pthread_attr_*,
                    pthread_create, allocations
  Server worker     poll (connection, wake or lingering peers), accept4, recv, poll (more request),
                    send, poll (room to send), getsockopt SO_ERROR, shutdown (after the reply),
                    recv (a lingering peer), close (connection, and its fallback), read (wake),
                    close (listening socket), mmap and mremap (the request's memory), allocations
  Server.stop       write (wake)
  Client.transmit   pthread_attr_setstacksize, pthread_create, allocations
  Client exchange   socket, ioctl FIONBIO, connect, poll (connecting, room, reply),
                    getsockopt SO_ERROR, send, recv, close, allocations
  Broadcaster()     socket, setsockopt IP_MULTICAST_LOOP, setsockopt IP_MULTICAST_IF, connect
                    (each socket)
  enableLoopback    setsockopt IP_MULTICAST_LOOP
  Broadcaster.send  send (each connected socket), sendto (one that could not connect)
  Listener.start    socket, setsockopt SO_REUSEADDR, fcntl F_GETFL, fcntl F_SETFL, bind,
                    setsockopt IP_ADD_MEMBERSHIP, pthread_create, allocations
  Listener worker   recvfrom, poll, close (at the end), allocations
  Listener.stop     nanosleep
"""

import errno
import fcntl
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import termios
from pathlib import Path

import pytest

from child import child_argv, child_env, in_child, result_of
from support import SLOW

HERE = Path(__file__).resolve().parent

pytestmark = pytest.mark.skipif(
    os.environ.get("VELOTRAX_SANITIZED") in ("address", "thread"),
    reason="the sanitizer's interceptors stand between the module and the fault library, which then "
    "cannot tell the module's calls from the test's own",
)


@pytest.fixture(scope="session")
def fault_library():
    """The fault library, compiled once per version of its source."""
    source = HERE / "faultinject.c"
    digest = hashlib.sha256(source.read_bytes() + (HERE / "native" / "calls.h").read_bytes()).hexdigest()[:16]
    built = Path(tempfile.gettempdir()) / f"velotrax-faultinject-{digest}.so"
    if not built.exists():
        partial = built.with_suffix(f".{os.getpid()}.tmp")
        subprocess.run(
            ["gcc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-o", str(partial), str(source), "-ldl", "-lpthread"],
            check=True,
            timeout=120,
        )
        partial.replace(built)
    return built


def run_case(library, case, timeout=120):
    done = subprocess.run(
        child_argv("fault_case", json.dumps(case)),
        capture_output=True,
        text=True,
        timeout=timeout * SLOW,
        env=child_env({"LD_PRELOAD": str(library)}),
    )
    got = result_of(done.stdout)
    assert done.returncode == 0 and got is not None, (
        f"exit status {done.returncode}\nstdout:\n{done.stdout[-4000:]}\nstderr:\n{done.stderr[-4000:]}"
    )
    got["outcomes"] = [
        json.loads(line.removeprefix("OUTCOME ")) for line in done.stdout.splitlines() if line.startswith("OUTCOME ")
    ]
    return got


def no_leaks(got):
    assert got["fds"] == 0, got
    assert got["threads"] <= 0, got
    # A reference kept per cycle would add up to one per cycle after the first.
    assert got["refs"] < got["cycles"] - 1, got


def text(context, code):
    return f"{context} : {os.strerror(code)}"


SERVER = "Server exception: "
CLIENT = "client receive exception: "
LISTENER = "Listener exception: "
POLLIN, POLLOUT, MAIN_WAIT = 1, 4, 0x10001


def fault(call, error, nth=1, threads="caller", arg=-1):
    return [call, nth, error, threads, arg]


def worker(call, error, nth=1, arg=-1):
    return fault(call, error, nth, "worker", arg)


def raises(message, exception="RuntimeError"):
    return {"raised": f"{exception}: {message}"}


def reports(*texts, **more):
    return {"reports": list(texts), **more}


# The look at what the peer acknowledged, failed: the connection lingers, as when it cannot tell.
TCP_INFO_FAILS = worker("getsockopt", errno.ENOBUFS, arg=socket.TCP_INFO)

# (endpoint, phase, faults, what the user sees, extra settings)
CASES = [
    # Server construction and start: the RuntimeError, and a server left as it was.
    ("server", "construct", [fault("eventfd", errno.EMFILE)], raises(text("server eventfd create exception", errno.EMFILE))),
    ("server", "construct", [fault("eventfd", errno.ENOMEM)], raises(text("server eventfd create exception", errno.ENOMEM))),
    ("server", "start", [fault("socket", errno.EMFILE)], raises(text("server socket create exception", errno.EMFILE))),
    ("server", "start", [fault("socket", errno.ENFILE)], raises(text("server socket create exception", errno.ENFILE))),
    ("server", "start", [fault("socket", errno.EACCES)], raises(text("server socket create exception", errno.EACCES))),
    (
        "server", "start", [fault("setsockopt", errno.ENOMEM, arg=socket.SO_REUSEADDR)],
        raises(text("server setsockopt SO_REUSEADDR exception", errno.ENOMEM)),
    ),
    ("server", "start", [fault("ioctl", errno.EINVAL, arg=termios.FIONBIO)], raises(text("server ioctl exception", errno.EINVAL))),
    (
        "server", "start", [fault("setsockopt", errno.ENOMEM, arg=socket.SO_RCVTIMEO)],
        raises(text("server setsockopt SO_RCVTIMEO exception", errno.ENOMEM)),
    ),
    ("server", "start", [fault("bind", errno.EADDRINUSE)], raises(text("server bind exception", errno.EADDRINUSE))),
    ("server", "start", [fault("bind", errno.EACCES)], raises(text("server bind exception", errno.EACCES))),
    ("server", "start", [fault("listen", errno.EADDRINUSE)], raises(text("server listen exception", errno.EADDRINUSE))),
    ("server", "start", [fault("pthread_create", errno.EAGAIN)], raises(os.strerror(errno.EAGAIN))),
    ("server", "start", [fault("pthread_attr", errno.EINVAL)], raises(os.strerror(errno.EINVAL))),
    # A Server's exchange: the report, and the next peer served.
    ("server", "exchange", [worker("poll", errno.ENOMEM, arg=MAIN_WAIT)], reports(SERVER + text("poll failed", errno.ENOMEM))),
    ("server", "exchange", [worker("poll", errno.EINTR, arg=MAIN_WAIT)], reports(peer="re:ping")),
    ("server", "exchange", [worker("accept4", errno.EMFILE)], reports(SERVER + text("accept exception", errno.EMFILE))),
    ("server", "exchange", [worker("accept4", errno.ENFILE)], reports(SERVER + text("accept exception", errno.ENFILE))),
    ("server", "exchange", [worker("accept4", errno.ENOBUFS)], reports(SERVER + text("accept exception", errno.ENOBUFS))),
    ("server", "exchange", [worker("accept4", errno.ENOMEM)], reports(SERVER + text("accept exception", errno.ENOMEM))),
    (
        "server", "exchange", [worker("accept4", errno.ECONNABORTED)],
        reports(SERVER + text("accept exception", errno.ECONNABORTED)),
    ),
    ("server", "exchange", [worker("accept4", errno.EAGAIN)], reports(peer="re:ping")),
    ("server", "exchange", [worker("accept4", errno.EINTR)], reports(peer="re:ping")),
    (
        "server", "exchange", [worker("recv", errno.ECONNRESET, arg=0)],
        reports(SERVER + text("client recv exception", errno.ECONNRESET)),
    ),
    ("server", "exchange", [worker("recv", errno.ENOMEM, arg=0)], reports(SERVER + text("client recv exception", errno.ENOMEM))),
    # A read waits within the connection's receive time-out: EAGAIN is that time-out passing.
    ("server", "exchange", [worker("recv", errno.EAGAIN, arg=0)], reports(SERVER + "recv timeout occurred")),
    ("server", "exchange", [worker("recv", errno.EINTR, arg=0)], reports(peer="re:ping")),
    # After a signal, the wait resumes as a poll with the time left.
    (
        "server", "exchange", [worker("recv", errno.EINTR, arg=0), worker("poll", errno.ENOMEM, arg=POLLIN)],
        reports(SERVER + text("client recv select exception", errno.ENOMEM)), {"delay": 0.3},
    ),
    (
        "server", "exchange", [worker("recv", errno.EINTR, arg=0), worker("poll", errno.EINTR, arg=POLLIN)],
        reports(peer="re:ping"), {"delay": 0.3},
    ),
    ("server", "exchange", [worker("send", errno.EPIPE)], reports(SERVER + text("server send exception", errno.EPIPE))),
    ("server", "exchange", [worker("send", errno.ECONNRESET)], reports(SERVER + text("server send exception", errno.ECONNRESET))),
    ("server", "exchange", [worker("send", errno.ENOBUFS)], reports(SERVER + text("server send exception", errno.ENOBUFS))),
    ("server", "exchange", [worker("send", errno.EAGAIN)], reports(peer="re:ping")),
    ("server", "exchange", [worker("send", errno.EINTR)], reports(peer="re:ping")),
    (
        "server", "exchange", [worker("send", errno.EAGAIN), worker("poll", errno.ENOMEM, arg=POLLOUT)],
        reports(SERVER + text("client poll error (from server)", errno.ENOMEM)),
    ),
    (
        "server", "exchange", [worker("send", errno.EAGAIN), worker("poll", errno.EINTR, arg=POLLOUT)],
        reports(peer="re:ping"),
    ),
    (
        "server", "exchange", [worker("send", errno.EAGAIN), worker("getsockopt", errno.ENOBUFS, arg=socket.SO_ERROR)],
        reports(SERVER + text("client connect exception (from server)", errno.ENOBUFS)),
    ),
    ("server", "exchange", [worker("close", errno.EIO)], reports(SERVER + text("client close exception", errno.EIO), peer="re:ping")),
    # After the reply: the write side shut, then what the peer still sends read and dropped.
    ("server", "exchange", [TCP_INFO_FAILS], reports(peer="re:ping")),
    ("server", "exchange", [worker("shutdown", errno.ENOTCONN)], reports(peer="re:ping")),
    ("server", "exchange", [TCP_INFO_FAILS, worker("recv", errno.ECONNRESET, arg=socket.MSG_DONTWAIT)], reports(peer="re:ping")),
    ("server", "exchange", [TCP_INFO_FAILS, worker("recv", errno.ENOMEM, arg=socket.MSG_DONTWAIT)], reports(peer="re:ping")),
    ("server", "exchange", [TCP_INFO_FAILS, worker("recv", errno.EINTR, arg=socket.MSG_DONTWAIT)], reports(peer="re:ping")),
    (
        "server", "exchange", [worker("recv", errno.ECONNRESET, arg=0), worker("close", errno.EIO)],
        reports(
            SERVER + text("client recv exception", errno.ECONNRESET),
            SERVER + text("client fallback close exception", errno.EIO),
        ),
    ),
    # The request's memory: mapped for the first request after a start, grown by remapping.
    ("server", "exchange", [worker("mmap", errno.ENOMEM)], reports(SERVER + "std::bad_alloc", peer="")),
    ("server", "exchange", [worker("mremap", errno.ENOMEM)], reports(SERVER + "std::bad_alloc", peer=""), {"grow": 100_000}),
    # Server.stop: the wake, the worker's reading of it, the listening socket's close.
    ("server", "stop", [fault("write", errno.EINTR)], {"raised": None, "reports": [], "running": False}),
    ("server", "stop", [worker("read", errno.EAGAIN)], {"raised": None, "reports": [], "running": False}),
    ("server", "stop", [worker("read", errno.EINTR)], {"raised": None, "reports": [], "running": False}),
    # The worker's first close is that of the copy of standard output its "GOT WAKE EVENT" goes
    # through; the second, the listening socket's.
    ("server", "stop", [worker("close", errno.EIO)], {"raised": None, "reports": [], "running": False}),
    (
        "server", "stop", [worker("close", errno.EIO, nth=2)],
        {"raised": None, "reports": [SERVER + text("socket close exception", errno.EIO)], "running": False},
    ),
    # No copy of standard output for want of descriptors: number 1 is taken then, and the line
    # goes to it.
    (
        "server", "stop", [worker("fcntl", errno.EMFILE, arg=fcntl.F_DUPFD_CLOEXEC)],
        {"raised": None, "reports": [], "running": False},
    ),
    # Client.transmit: the RuntimeError, no exchange.
    ("client", "transmit", [fault("pthread_create", errno.EAGAIN)], raises(os.strerror(errno.EAGAIN))),
    ("client", "transmit", [fault("pthread_attr", errno.EINVAL)], raises(os.strerror(errno.EINVAL))),
    # A Client's exchange: exactly one outcome.
    ("client", "exchange", [worker("socket", errno.EMFILE)], reports(CLIENT + text("client socket ioctl error", errno.EMFILE), replies=[])),
    ("client", "exchange", [worker("socket", errno.ENFILE)], reports(CLIENT + text("client socket ioctl error", errno.ENFILE), replies=[])),
    (
        "client", "exchange", [worker("ioctl", errno.EINVAL, arg=termios.FIONBIO)],
        reports(CLIENT + text("client socket ioctl error", errno.EINVAL), replies=[]),
    ),
    (
        "client", "exchange", [worker("connect", errno.EADDRNOTAVAIL)],
        reports(CLIENT + text("client sent exception", errno.EADDRNOTAVAIL), replies=[]),
    ),
    (
        "client", "exchange", [worker("connect", errno.EACCES)],
        reports(CLIENT + text("client sent exception", errno.EACCES), replies=[]),
    ),
    (
        "client", "exchange", [worker("connect", errno.ENETUNREACH)],
        reports(CLIENT + text("client sent exception", errno.ENETUNREACH), replies=[]),
    ),
    ("client", "exchange", [worker("connect", errno.EINTR)], reports(replies=["reply"])),
    (
        "client", "exchange", [worker("poll", errno.ENOMEM, arg=POLLOUT)],
        reports(CLIENT + text("client poll error", errno.ENOMEM), replies=[]),
    ),
    ("client", "exchange", [worker("poll", errno.EINTR, arg=POLLOUT)], reports(replies=["reply"])),
    (
        "client", "exchange", [worker("getsockopt", errno.ENOBUFS, arg=socket.SO_ERROR)],
        reports(CLIENT + text("client connect exception", errno.ENOBUFS), replies=[]),
    ),
    ("client", "exchange", [worker("send", errno.EPIPE)], reports(CLIENT + text("client sent exception", errno.EPIPE), replies=[])),
    (
        "client", "exchange", [worker("send", errno.ECONNRESET)],
        reports(CLIENT + text("client sent exception", errno.ECONNRESET), replies=[]),
    ),
    ("client", "exchange", [worker("send", errno.EAGAIN)], reports(replies=["reply"])),
    ("client", "exchange", [worker("send", errno.EINTR)], reports(replies=["reply"])),
    (
        "client", "exchange", [worker("recv", errno.ECONNRESET)],
        reports(CLIENT + text("client read exception", errno.ECONNRESET), replies=[]),
    ),
    ("client", "exchange", [worker("recv", errno.ENOMEM)], reports(CLIENT + text("client read exception", errno.ENOMEM), replies=[])),
    ("client", "exchange", [worker("recv", errno.EAGAIN)], reports(replies=["reply"])),
    ("client", "exchange", [worker("recv", errno.EINTR)], reports(replies=["reply"])),
    (
        "client", "exchange", [worker("poll", errno.ENOMEM, arg=POLLIN)],
        reports(CLIENT + text("client poll error", errno.ENOMEM), replies=[]), {"delay": 0.3},
    ),
    ("client", "exchange", [worker("poll", errno.EINTR, arg=POLLIN)], reports(replies=["reply"]), {"delay": 0.3}),
    ("client", "exchange", [worker("close", errno.EIO)], reports(replies=["reply"])),
    # Broadcaster: construction (two sockets; the second failing must close the first).
    *[
        ("broadcaster", "construct", [fault("socket", code, nth=n)], raises(text("broadcast socket creation error", code)))
        for code in (errno.EMFILE, errno.ENFILE)
        for n in (1, 2)
    ],
    *[
        (
            "broadcaster", "construct", [fault("setsockopt", errno.ENOMEM, nth=n, arg=socket.IP_MULTICAST_LOOP)],
            raises(text("IP_MULTICAST_LOOP error: ", errno.ENOMEM)),
        )
        for n in (1, 2)
    ],
    *[
        (
            "broadcaster", "construct", [fault("setsockopt", code, nth=n, arg=socket.IP_MULTICAST_IF)],
            raises(text("IP_MULTICAST_IF error: ", code)),
        )
        for code in (errno.EADDRNOTAVAIL, errno.ENOMEM)
        for n in (1, 2)
    ],
    *[
        (
            "broadcaster", "loopback", [fault("setsockopt", errno.ENOMEM, nth=n, arg=socket.IP_MULTICAST_LOOP)],
            raises(text("IP_MULTICAST_LOOP error: ", errno.ENOMEM)),
        )
        for n in (1, 2)
    ],
    # A socket that cannot connect to the group sends unconnected, and reports what its sends meet.
    *[
        ("broadcaster", "construct-send", [fault("connect", code, nth=n)],
         {"raised": None, "reports": [], "heard": ["hello", "hello"]})
        for code in (errno.ENETUNREACH, errno.EACCES, errno.EINTR)
        for n in (1, 2)
    ],
    (
        "broadcaster", "construct-send", [fault("connect", errno.ENETUNREACH), fault("sendto", errno.ENOBUFS)],
        {"raised": None, "reports": [SERVER + text("send error", errno.ENOBUFS)], "heard": ["hello"]},
    ),
    # Broadcaster.send: a failed socket is reported, the other still sends.
    *[
        (
            "broadcaster", "send", [fault("send", code, nth=n)],
            {"raised": None, "reports": [SERVER + text("send error", code)], "heard": ["hello"]},
        )
        for code in (errno.ENOBUFS, errno.EPERM, errno.ENETUNREACH)
        for n in (1, 2)
    ],
    ("broadcaster", "send", [fault("send", errno.EINTR)], {"raised": None, "reports": [], "heard": ["hello", "hello"]}),
    # Listener.start: the RuntimeError, and a Listener left as it was.
    ("listener", "start", [fault("socket", errno.EMFILE)], raises(text("listener socket creation error", errno.EMFILE))),
    ("listener", "start", [fault("socket", errno.ENOBUFS)], raises(text("listener socket creation error", errno.ENOBUFS))),
    (
        "listener", "start", [fault("setsockopt", errno.ENOMEM, arg=socket.SO_REUSEADDR)],
        raises(text("listener socket reuse error", errno.ENOMEM)),
    ),
    (
        "listener", "start", [fault("fcntl", errno.EINVAL, arg=fcntl.F_GETFL)],
        raises(text("listener error getting socket flags", errno.EINVAL)),
    ),
    (
        "listener", "start", [fault("fcntl", errno.EINVAL, arg=fcntl.F_SETFL)],
        raises(text("listener error setting socket to non-blocking", errno.EINVAL)),
    ),
    ("listener", "start", [fault("bind", errno.EADDRINUSE)], raises(text("listener socket bind error", errno.EADDRINUSE))),
    ("listener", "start", [fault("bind", errno.EACCES)], raises(text("listener socket bind error", errno.EACCES))),
    (
        "listener", "start", [fault("setsockopt", errno.ENOBUFS, arg=socket.IP_ADD_MEMBERSHIP)],
        raises(text("listener add multicast membership error", errno.ENOBUFS)),
    ),
    (
        "listener", "start", [fault("setsockopt", errno.EADDRNOTAVAIL, arg=socket.IP_ADD_MEMBERSHIP)],
        raises(text("listener add multicast membership error", errno.EADDRNOTAVAIL)),
    ),
    ("listener", "start", [fault("pthread_create", errno.EAGAIN)], raises(os.strerror(errno.EAGAIN))),
    # The Listener's worker: the report, and the next datagram heard.
    (
        "listener", "receive", [worker("recvfrom", errno.ENOMEM)],
        reports(LISTENER + text("socket recvfrom error", errno.ENOMEM), heard=True),
    ),
    (
        "listener", "receive", [worker("recvfrom", errno.ECONNREFUSED)],
        reports(LISTENER + text("socket recvfrom error", errno.ECONNREFUSED), heard=True),
    ),
    ("listener", "receive", [worker("recvfrom", errno.EINTR)], reports(heard=True)),
    ("listener", "receive", [worker("poll", errno.ENOMEM, arg=POLLIN)], reports(LISTENER + text("socket poll error", errno.ENOMEM), heard=True)),
    ("listener", "receive", [worker("poll", errno.EINTR, arg=POLLIN)], reports(heard=True)),
    # Listener.stop.
    (
        "listener", "stop", [worker("close", errno.EIO)],
        {"raised": None, "reports": [LISTENER + text("socket close exception", errno.EIO)], "running": False},
    ),
    ("listener", "stop", [fault("nanosleep", errno.EINTR)], {"raised": None, "reports": [], "running": False}),
]


def case_id(case):
    endpoint, phase, faults = case[:3]
    calls = "+".join(
        f"{call}{'#' + str(nth) if nth != 1 else ''}{'(' + hex(arg) + ')' if arg != -1 else ''}:{errno.errorcode[code]}"
        for call, nth, code, _, arg in faults
    )
    return f"{endpoint}-{phase}-{calls}"


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_failed_call(fault_library, case):
    endpoint, phase, faults, expected, *extra = case
    settings = extra[0] if extra else {}
    raising = "raised" in expected and expected["raised"] is not None
    got = run_case(
        fault_library,
        {"endpoint": endpoint, "phase": phase, "faults": faults, "expect": "report" if expected.get("reports") else "none", **settings},
    )
    for out in got["outcomes"]:
        assert out["fired"] == len(faults), f"the fault was not met: {out}"
        assert {key: out.get(key) for key in expected} == expected, out
        if raising and "running" in out:
            assert out["running"] is False, out
        assert out["served"], f"not served after the fault: {out}"
    no_leaks(got)


# Every allocation that velotrax makes in a phase, failed in turn (the child counts them first).
# Phases left out make no allocation of their own (the Server's worker at stop, the Broadcaster's
# enableLoopback and send, the Listener's stop). Construction is left out: pybind11 registers a new instance outside its exception handling, so
# an allocation failing there ends the process whatever velotrax does.
SWEEPS = [
    ("server", "start", "caller", raises("std::bad_alloc", "MemoryError")),
    ("server", "exchange", "worker", reports(SERVER + "std::bad_alloc")),
    ("server", "stop", "caller", raises("std::bad_alloc", "MemoryError")),
    ("client", "transmit", "caller", raises("std::bad_alloc", "MemoryError")),
    ("client", "exchange", "worker", reports(CLIENT + "std::bad_alloc", replies=[])),
    ("listener", "start", "caller", raises("std::bad_alloc", "MemoryError")),
    ("listener", "receive", "worker", reports(LISTENER + "std::bad_alloc")),
]


@pytest.mark.parametrize("endpoint, phase, threads, expected", SWEEPS, ids=lambda v: v if isinstance(v, str) else "")
def test_failed_allocation(fault_library, endpoint, phase, threads, expected):
    got = run_case(
        fault_library,
        {
            "endpoint": endpoint,
            "phase": phase,
            "faults": [fault("malloc", errno.ENOMEM, threads=threads)],
            "expect": "report" if "reports" in expected else "none",
            "sweep": True,
        },
        timeout=300,
    )
    assert got["outcomes"], "the phase made no allocation"
    for out in got["outcomes"]:
        assert out["fired"] == 1, f"the fault was not met: {out}"
        assert {key: out.get(key) for key in expected} == expected, out
        assert out["served"], f"not served after the fault: {out}"
    no_leaks(got)


# --- the system calls of a small exchange --------------------------------------------------------

# System calls of the Server's worker per small exchange: poll (the wait for the connection),
# accept4, recv (which waits for the request itself), send, shutdown (the end of the reply),
# getsockopt TCP_INFO (the peer has acknowledged the whole reply and sent nothing unread: no
# need to linger), close.
SMALL_EXCHANGE_BUDGET = 7


@pytest.mark.parametrize("peer", ["polite", "half-closing", "late-byte"])
def test_a_small_exchange_stays_within_its_system_call_budget(fault_library, peer):
    count = 400
    got = in_child("small_exchanges", peer, count, env={"LD_PRELOAD": str(fault_library)})
    assert got["outcomes"] == {"whole": count + 20}, got
    if peer == "late-byte":
        # A byte the server has not read is left behind: closing at once would reset the
        # connection, so every one of them lingers, at a poll and a recv more at least.
        assert got["total"] >= (SMALL_EXCHANGE_BUDGET + 2) * count, got
        return
    # The counts are exact, but whether the peer's acknowledgement is in by the look at it is
    # timing: a slow build lingers for some exchanges, at a poll and a recv each (a tenth of them
    # on a loaded 2-core machine). One call more in every exchange is 400 more, far past that. A
    # peer that shuts its side after the request costs what a polite one costs: its FIN is not a
    # byte left unread.
    assert got["total"] <= SMALL_EXCHANGE_BUDGET * count + count // 4, got
