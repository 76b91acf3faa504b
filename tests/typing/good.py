"""Every member of every velotrax class, used as the stubs type it: checked with mypy --strict,
and run against the module (python good.py PORT) so that what type-checks also works."""

import queue
import sys
import threading
from collections.abc import Callable

import velotrax

LOOPBACK = "127.0.0.1"
WAIT = 10.0


def server_and_client(port: int) -> None:
    errors: list[str] = []
    outcomes: queue.Queue[list[int] | str] = queue.Queue()

    def answer(request: str) -> list[int]:
        return list(request.upper().encode())

    def answer_bytes(request: str) -> bytearray:
        return bytearray(request.encode())

    # What a callback returns is ignored: any value type-checks.
    def on_reply(reply: list[int]) -> int:
        outcomes.put(reply)
        return len(reply)

    def on_error(text: str) -> None:
        outcomes.put(text)

    server = velotrax.Server(LOOPBACK, port)
    server.serverCallback = answer_bytes
    server.serverCallback = answer
    server.errorCallback = errors.append
    read_back: Callable[[str], list[int]] | None = server.serverCallback
    assert read_back is not None and read_back("ab") == [65, 66]
    assert server.errorCallback is not None
    server.start()
    assert server.running

    client = velotrax.Client(LOOPBACK, 1)
    client.setEndpoint(LOOPBACK, port)
    client.timeout = 5
    seconds: int = client.timeout
    assert seconds == 5
    client.clientCallback = on_reply
    client.errorCallback = on_error
    reply_reader = client.clientCallback
    assert reply_reader is not None
    client.transmit(list(b"ping\r\n"))
    client.transmit(bytearray(b"ping\r\n"))
    client.transmit((112, 105, 110, 103, 13, 10))
    got = [outcomes.get(timeout=WAIT) for _ in range(3)]
    assert got == [list(b"PING")] * 3, (got, errors)
    client.clientCallback = None
    client.errorCallback = None

    server.stop()
    server.running = False
    server.errorCallback = None
    server.serverCallback = None


def multicast() -> None:
    heard: list[str] = []
    errors: list[str] = []
    got = threading.Event()

    def on_datagram(text: str) -> bool:
        heard.append(text)
        if len(heard) == 3:
            got.set()
        return got.is_set()

    listener = velotrax.Listener([LOOPBACK])
    listener.listenCallback = on_datagram
    listener.errorCallback = errors.append
    listener.start()
    running: bool = listener.running
    assert running

    broadcaster = velotrax.Broadcaster((LOOPBACK,))
    broadcaster.errorCallback = errors.append
    broadcaster.enableLoopback(True)
    broadcaster.send("hello")
    broadcaster.send(b"raw")
    broadcaster.send(bytearray(b"array"))
    assert got.wait(WAIT), errors
    broadcaster.enableLoopback(False)
    broadcaster.errorCallback = None

    listener.stop()
    listener.running = False
    listener.listenCallback = None
    listener.errorCallback = None
    assert heard == ["hello", "raw", "array"], (heard, errors)


if __name__ == "__main__":
    version: str = velotrax.__version__
    server_and_client(int(sys.argv[1]))
    multicast()
    print("ok", version)
