"""Broadcaster and Listener: datagrams to the group 239.255.255.247, port 8080, on loopback, on a
veth pair (where the loopback switch shows) and across two network namespaces."""

import errno
import json
import os
import select
import shutil
import socket
import subprocess
import threading
import time

import pytest

import velotrax
from child import child_argv, child_env, run_python
from support import GROUP, LOOPBACK, SLOW, Collector, fd_count
from support import MULTICAST_PORT as PORT

SEND_ERROR = "Server exception: send error : " + os.strerror(errno.EMSGSIZE)
TOO_LONG = "x" * 70000  # more than one UDP datagram can hold


def ip(*args, check=True):
    done = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)
    if check:
        assert done.returncode == 0, f"ip {' '.join(args)}: {done.stderr}"
    return done


def require_ip():
    if shutil.which("ip") is None:
        pytest.skip("iproute2 is not installed")


def udp_socket():
    return socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)


def drain(sock, quiet=0.5):
    """Every datagram that arrives on sock until none has come for quiet seconds (bounded)."""
    got = []
    deadline = time.monotonic() + 20 * SLOW
    sock.settimeout(quiet * SLOW)
    while time.monotonic() < deadline:
        try:
            got.append(sock.recv(70000))
        except TimeoutError:
            break
    return got


def wait_port_queue_empty():
    """Waits (bounded) until the sockets on the group port hold no unread datagram."""
    time.sleep(0.3 * SLOW)
    deadline = time.monotonic() + 10 * SLOW
    while time.monotonic() < deadline:
        with open("/proc/net/udp") as table:
            rows = [line.split() for line in table.readlines()[1:]]
        queued = [int(row[4].split(":")[1], 16) for row in rows if row[1].endswith(f":{PORT:04X}")]
        if not any(queued):
            time.sleep(0.3 * SLOW)  # the worker may still be between recvfrom and the slot test
            return
        time.sleep(0.05)
    pytest.fail("the Listener never took the waiting datagrams")


@pytest.fixture
def receiver():
    """A plain socket joined to the group on loopback: an independent view of the wire."""
    sock = udp_socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", PORT))
    sock.setsockopt(
        socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(LOOPBACK)
    )
    yield sock
    sock.close()


@pytest.fixture
def send_raw():
    """send_raw(data): one datagram of exactly these bytes to the group, out of loopback."""
    sock = udp_socket()
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(LOOPBACK))
    yield lambda data: sock.sendto(data, (GROUP, PORT))
    sock.close()


@pytest.fixture
def start_listener():
    """start_listener(interfaces) -> (started Listener, texts, reports); stopped after the test."""
    started = []

    def make(interfaces=(LOOPBACK,), listen=True, report=True):
        listener = velotrax.Listener(list(interfaces))
        texts, reports = Collector(), Collector()
        if listen:
            listener.listenCallback = texts
        if report:
            listener.errorCallback = reports
        listener.start()
        started.append(listener)
        return listener, texts, reports

    yield make
    for listener in started:
        if listener.running:
            listener.stop()


@pytest.fixture
def port_taken():
    """Holds UDP port 8080 without address reuse, so a Listener's bind fails."""
    sock = udp_socket()
    sock.bind(("0.0.0.0", PORT))
    yield sock
    sock.close()


@pytest.fixture
def veth_address():
    """The address of one end of a veth pair. On lo a datagram reaches local members whatever
    the loopback switch says; on a veth end only the switch brings it back."""
    require_ip()
    made = ip("link", "add", "vtxa", "type", "veth", "peer", "name", "vtxb", check=False)
    if made.returncode != 0:
        pytest.skip(f"cannot create a veth pair: {made.stderr.strip()}")
    try:
        ip("addr", "add", "10.213.7.1/24", "dev", "vtxa")
        ip("link", "set", "vtxa", "up")
        ip("link", "set", "vtxb", "up")
        yield "10.213.7.1"
    finally:
        ip("link", "del", "vtxa", check=False)


@pytest.fixture
def two_hosts():
    """Two network namespaces joined by a veth pair, a multicast route on the sending side:
    ((sender namespace, its address), (listener namespace, its address))."""
    require_ip()
    sender, listener = f"vtx{os.getpid()}s", f"vtx{os.getpid()}l"
    made = ip("netns", "add", sender, check=False)
    if made.returncode != 0:
        pytest.skip(f"cannot create a network namespace: {made.stderr.strip()}")
    try:
        ip("netns", "add", listener)
        ip("link", "add", "vtxs", "netns", sender, "type", "veth", "peer", "name", "vtxl", "netns", listener)
        for ns, dev, address in ((sender, "vtxs", "10.213.8.1/24"), (listener, "vtxl", "10.213.8.2/24")):
            ip("-n", ns, "addr", "add", address, "dev", dev)
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "link", "set", dev, "up")
        ip("-n", sender, "route", "add", "239.0.0.0/8", "dev", "vtxs")
        yield (sender, "10.213.8.1"), (listener, "10.213.8.2")
    finally:
        ip("netns", "del", listener, check=False)
        ip("netns", "del", sender, check=False)


# Broadcaster


def test_broadcaster_without_interfaces_opens_and_sends_nothing(receiver, capfd):
    before = fd_count()
    broadcaster = velotrax.Broadcaster([])
    assert fd_count() == before

    broadcaster.send("nobody hears this")
    broadcaster.send(TOO_LONG)  # would fail on any socket
    broadcaster.enableLoopback(True)
    broadcaster.enableLoopback(False)

    assert drain(receiver) == []
    assert capfd.readouterr().out == ""


def test_broadcaster_takes_a_tuple(receiver):
    velotrax.Broadcaster((LOOPBACK,)).send("from a tuple")
    assert drain(receiver) == [b"from a tuple"]


def test_same_interface_twice_sends_twice(receiver):
    velotrax.Broadcaster([LOOPBACK, LOOPBACK]).send("twice")
    assert drain(receiver) == [b"twice", b"twice"]


@pytest.mark.parametrize(
    "message, wire",
    [
        ("", b""),
        ("ab\0cd", b"ab\x00cd"),
        ("grüße ✓", "grüße ✓".encode()),
        (b"\xff\x00\x01", b"\xff\x00\x01"),
        (bytearray(b"raw"), b"raw"),
        ("y" * 5000, b"y" * 5000),
    ],
    ids=["empty", "embedded-nul", "utf8", "bytes", "bytearray", "long"],
)
def test_datagram_is_the_message_whole(receiver, message, wire):
    velotrax.Broadcaster([LOOPBACK]).send(message)
    assert drain(receiver) == [wire]


@pytest.mark.parametrize("message", ["\ud800", 5, None, memoryview(b"view")],
                         ids=["lone-surrogate", "int", "none", "memoryview"])
def test_send_refuses_what_is_not_a_text(receiver, message):
    broadcaster = velotrax.Broadcaster([LOOPBACK])
    with pytest.raises(TypeError, match="^send\\(\\): incompatible function arguments"):
        broadcaster.send(message)
    assert drain(receiver) == []


def test_an_interface_going_away_between_sends(veth_address, receiver):
    # The loopback socket goes on sending; the other reports each send that has no way out.
    broadcaster = velotrax.Broadcaster([veth_address, LOOPBACK])
    reports = Collector()
    broadcaster.errorCallback = reports
    broadcaster.send("before")
    assert (drain(receiver), reports.items) == ([b"before"], [])

    ip("link", "del", "vtxa")
    for text in ("after", "and after"):
        reports.items.clear()
        broadcaster.send(text)
        assert drain(receiver) == [text.encode()]
        assert reports.items == ["Server exception: send error : " + os.strerror(errno.ENETUNREACH)]


def test_a_bytearray_changed_by_the_error_callback_is_sent_as_it_was(veth_address, receiver):
    broadcaster = velotrax.Broadcaster([veth_address, LOOPBACK])
    ip("link", "del", "vtxa")  # the first socket's send fails, and its report runs the callback
    message = bytearray(b"as it was" * 1000)
    broadcaster.errorCallback = lambda report: message.clear()
    broadcaster.send(message)
    assert drain(receiver) == [b"as it was" * 1000]


@pytest.mark.parametrize(
    "interfaces",
    [[LOOPBACK, "203.0.113.1", LOOPBACK], [LOOPBACK, "not-an-address"]],
    ids=["address-not-on-host", "not-dotted-quad"],
)
def test_failed_construction_leaves_no_socket(interfaces):
    before = fd_count()
    with pytest.raises(RuntimeError) as raised:
        velotrax.Broadcaster(interfaces)
    assert str(raised.value) == "IP_MULTICAST_IF error:  : " + os.strerror(errno.EADDRNOTAVAIL)
    assert fd_count() == before


@pytest.mark.parametrize("route", ["errorCallback", "stdout"])
def test_failed_send_reported_once_per_socket(route, capfd):
    broadcaster = velotrax.Broadcaster([LOOPBACK, LOOPBACK])
    reports = []
    if route == "errorCallback":
        broadcaster.errorCallback = reports.append

    assert broadcaster.send(TOO_LONG) is None

    out = capfd.readouterr().out
    if route == "errorCallback":
        assert (reports, out) == ([SEND_ERROR] * 2, "")
    else:
        assert out == (SEND_ERROR + "\n") * 2


def test_raising_error_callback_leaves_send():
    broadcaster = velotrax.Broadcaster([LOOPBACK, LOOPBACK])
    calls = []

    def refuse(report):
        calls.append(report)
        raise ValueError("refused")

    broadcaster.errorCallback = refuse
    with pytest.raises(ValueError, match="^refused$"):
        broadcaster.send(TOO_LONG)
    assert calls == [SEND_ERROR]  # the second socket is not served in that call


def test_loopback_off_by_default_and_switchable(veth_address, start_listener):
    _, texts, reports = start_listener([veth_address])
    broadcaster = velotrax.Broadcaster([veth_address])

    # Datagrams of one socket arrive in order, so a later one that arrives shows that the
    # earlier ones, sent with loopback off, never will.
    broadcaster.send("default")
    broadcaster.enableLoopback(True)
    broadcaster.send("on")
    assert texts.wait(1) == ["on"]

    broadcaster.enableLoopback(False)
    broadcaster.send("off again")
    broadcaster.enableLoopback(True)
    broadcaster.send("on again")
    assert texts.wait(2) == ["on", "on again"]
    assert texts.settle() == ["on", "on again"]
    assert reports.items == []


# Listener


TWO_THOUSAND = (bytes(range(33, 127)) * 22)[:2000]


@pytest.mark.parametrize(
    "data, text",
    [
        (b"abc", "abc"),
        (b"ab\x00cd", "ab"),
        (b"\x00abc", ""),
        (b"ok\x00\xff", "ok"),  # cut before decoding
        (b"", ""),
        ("grüße ✓".encode(), "grüße ✓"),
        (b"z" * 1024, "z" * 1024),
        (TWO_THOUSAND, TWO_THOUSAND[:1024].decode()),
    ],
    ids=["plain", "nul-inside", "nul-first", "nul-then-invalid", "empty", "utf8", "1024", "2000"],
)
def test_listener_delivers_text_up_to_first_nul(start_listener, send_raw, data, text):
    _, texts, reports = start_listener()
    send_raw(data)
    send_raw(b"end")
    assert texts.wait(2) == [text, "end"]
    assert reports.items == []


def test_listener_on_empty_interface_list_receives_host_datagrams(start_listener):
    _, texts, _ = start_listener([])
    with udp_socket() as sock:
        sock.sendto(b"direct", (LOOPBACK, PORT))
    assert texts.wait() == ["direct"]


@pytest.mark.parametrize("route", ["errorCallback", "stdout"])
def test_invalid_utf8_reported_once_and_next_delivered(start_listener, send_raw, capfd, route):
    _, texts, reports = start_listener(report=route == "errorCallback")
    with pytest.raises(UnicodeDecodeError) as decoding:
        b"\xff\xfe".decode()
    expected = f"Listener exception: UnicodeDecodeError: {decoding.value}"

    send_raw(b"\xff\xfe")
    send_raw(b"after")

    assert texts.wait() == ["after"]
    out = capfd.readouterr().out
    if route == "errorCallback":
        assert (reports.settle(), out) == ([expected], "")
    else:
        assert out == expected + "\n"


def test_empty_listen_callback_drops_silently(start_listener, send_raw, capfd):
    listener, texts, reports = start_listener(listen=False)
    for data in (b"dropped", b"\xff dropped undecoded", b"dropped too"):
        send_raw(data)
    wait_port_queue_empty()

    listener.listenCallback = texts
    send_raw(b"kept")
    assert texts.wait() == ["kept"]
    assert reports.items == []
    assert capfd.readouterr().out == ""


def test_stop_on_never_started_listener():
    listener = velotrax.Listener([LOOPBACK])
    assert listener.stop() is None
    assert listener.running is False


def test_stop_after_failed_start_times_out_and_destruction_closes(port_taken):
    before = fd_count()
    listener = velotrax.Listener([LOOPBACK])
    with pytest.raises(RuntimeError) as raised:
        listener.start()
    assert str(raised.value) == "listener socket bind error : " + os.strerror(errno.EADDRINUSE)
    assert listener.running is False

    began = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        listener.stop()
    elapsed = time.monotonic() - began
    assert str(raised.value) == "listener socket close time out error : " + os.strerror(errno.ETIMEDOUT)
    assert 5.0 <= elapsed < 30 * SLOW

    del listener, raised
    assert fd_count() == before


def test_start_after_failed_start_leaks_nothing(port_taken, send_raw):
    before = fd_count() - 1  # without the socket that holds the port
    listener = velotrax.Listener([LOOPBACK])
    texts = Collector()
    listener.listenCallback = texts
    with pytest.raises(RuntimeError):
        listener.start()

    port_taken.close()
    listener.start()
    try:
        assert listener.running is True
        assert fd_count() == before + 1  # the failed start's socket was closed, not kept
        send_raw(b"now")
        assert texts.wait() == ["now"]
    finally:
        listener.stop()
    assert fd_count() == before


def test_start_stop_start(start_listener, send_raw):
    before = fd_count()
    listener, texts, reports = start_listener()
    send_raw(b"one")
    assert texts.wait() == ["one"]

    listener.stop()
    assert listener.running is False
    assert fd_count() == before
    send_raw(b"nobody listens")

    listener.start()
    assert listener.running is True
    send_raw(b"two")
    assert texts.wait(2) == ["one", "two"]
    listener.stop()
    assert fd_count() == before
    assert reports.items == []


def test_start_while_running_is_refused(start_listener, send_raw):
    listener, texts, _ = start_listener()
    fds = fd_count()
    with pytest.raises(RuntimeError):
        listener.start()
    assert fd_count() == fds
    assert listener.running is True
    send_raw(b"still here")
    assert texts.wait() == ["still here"]


def test_two_listeners_both_receive(start_listener, send_raw):
    _, first, _ = start_listener()
    _, second, _ = start_listener()
    send_raw(b"both")
    assert first.wait() == ["both"]
    assert second.wait() == ["both"]
    assert (first.settle(), second.settle()) == (["both"], ["both"])


def test_running_property(send_raw):
    before = fd_count()
    listener = velotrax.Listener([LOOPBACK])
    texts = Collector()
    listener.listenCallback = texts
    assert listener.running is False

    listener.running = True  # only the flag: no socket, no worker
    assert listener.running is True
    assert fd_count() == before
    listener.running = 0
    assert listener.running is False

    listener.start()
    assert listener.running is True
    listener.running = False  # ends the worker, which closes the socket
    deadline = time.monotonic() + 10 * SLOW
    while fd_count() != before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert fd_count() == before
    send_raw(b"too late")
    assert texts.settle() == []
    assert listener.stop() is None


def test_stop_while_callback_runs(start_listener, send_raw):
    listener, _, reports = start_listener(listen=False)
    entered, finished = threading.Event(), threading.Event()

    def slow(text):
        entered.set()
        time.sleep(1)
        finished.set()

    listener.listenCallback = slow
    send_raw(b"slow")
    assert entered.wait(10 * SLOW)
    listener.stop()  # must let the callback take the interpreter lock back
    assert finished.is_set()
    assert listener.running is False
    assert reports.items == []


def test_destroying_running_listener_ends_worker(send_raw):
    before = fd_count()
    listener = velotrax.Listener([LOOPBACK])
    texts = Collector()
    listener.listenCallback = texts
    listener.start()
    send_raw(b"before")
    assert texts.wait() == ["before"]

    del listener
    assert fd_count() == before


def test_datagrams_cross_a_link_whole(two_hosts):
    (sender_ns, sender_address), (listener_ns, listener_address) = two_hosts
    messages = ["hello", "", "grüße ✓", "w" * 1024]
    env = child_env()
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(velotrax.__file__)), env["PYTHONPATH"]])

    def in_namespace(ns, program, *args):
        return ["ip", "netns", "exec", ns, *child_argv(program, *args)]

    listening = subprocess.Popen(
        in_namespace(listener_ns, "listen_in_namespace", listener_address, str(len(messages)), str(20 * SLOW)),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        ready, _, _ = select.select([listening.stdout], [], [], 30 * SLOW)
        assert ready and listening.stdout.readline() == "ready\n", listening.stderr.read()

        sent = subprocess.run(
            in_namespace(sender_ns, "broadcast_in_namespace", sender_address, json.dumps(messages)),
            capture_output=True,
            text=True,
            timeout=30 * SLOW,
            env=env,
        )
        assert (sent.returncode, sent.stderr, sent.stdout) == (0, "", "[]\n")

        out, err = listening.communicate(timeout=60 * SLOW)
    finally:
        if listening.poll() is None:
            listening.kill()
            listening.communicate()
    assert (listening.returncode, err) == (0, "")
    assert json.loads(out) == {"texts": messages, "reports": []}


@pytest.mark.parametrize("case", ["idle", "delivering", "inside-callback"])
def test_interpreter_exit_with_listener_running(case):
    began = time.monotonic()
    done = run_python("exit_while_listening", case)
    elapsed = time.monotonic() - began
    assert (done.returncode, done.stdout, done.stderr) == (0, "leaving\n", "")
    assert elapsed < 20 * SLOW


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
