"""One exchange with each class, as a user's first program makes it: the check that an installed
wheel works, which the emulated aarch64 run relies on (tools/inside test_arch)."""

import velotrax
from support import LOOPBACK, Collector, exchange


def test_server_and_client_exchange(start_server):
    server, port = start_server(lambda text: bytearray(b"re:" + text.encode()))
    assert exchange(port) == b"re:ping"
    replies, errors = Collector(), Collector()
    client = velotrax.Client(LOOPBACK, port)
    client.clientCallback, client.errorCallback = replies, errors
    client.transmit(bytearray(b"hello\r\n"))
    assert replies.wait() == [list(b"re:hello")] and errors.items == []
    assert server.running


def test_a_datagram_sent_reaches_the_listener():
    broadcaster = velotrax.Broadcaster([LOOPBACK])
    broadcaster.enableLoopback(True)
    heard = Collector()
    listener = velotrax.Listener([LOOPBACK])
    listener.listenCallback = heard
    listener.start()
    try:
        for _ in range(50):  # datagrams may go before the group is joined: bounded retries
            broadcaster.send("hello")
            if heard.wait(1, timeout=0.1):
                break
        assert heard.wait(1) and heard.items[0] == "hello"
    finally:
        listener.stop()
