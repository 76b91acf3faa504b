"""pybind11 client/server plugin"""

from collections.abc import Callable, Sequence
from typing import SupportsIndex, SupportsInt

# Every parameter is positional-only: the bindings give none a keyword name.
# A callback property reads as None while it is empty, and assigning None empties it.

class Server:
    """TCP request/reply server: one worker thread, one connection at a time."""

    def __init__(self, address: str, port: SupportsInt | SupportsIndex, /) -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    errorCallback: Callable[[str], None] | None
    @property
    def serverCallback(self) -> Callable[[str], list[int]] | None: ...
    @serverCallback.setter
    def serverCallback(
        self, callback: Callable[[str], Sequence[SupportsInt | SupportsIndex]] | None, /
    ) -> None: ...
    running: bool

class Client:
    """TCP client: every transmit runs one exchange on a thread of its own."""

    def __init__(self, address: str, port: SupportsInt | SupportsIndex, /) -> None: ...
    def transmit(self, request: Sequence[SupportsInt | SupportsIndex], /) -> None: ...
    def setEndpoint(self, address: str, port: SupportsInt | SupportsIndex, /) -> None: ...
    @property
    def timeout(self) -> int: ...
    @timeout.setter
    def timeout(self, seconds: SupportsInt | SupportsIndex, /) -> None: ...
    errorCallback: Callable[[str], None] | None
    @property
    def clientCallback(
        self,
    ) -> Callable[[Sequence[SupportsInt | SupportsIndex]], None] | None: ...
    @clientCallback.setter
    def clientCallback(self, callback: Callable[[list[int]], None] | None, /) -> None: ...

class Broadcaster:
    """UDP multicast sender: one socket per local interface address."""

    def __init__(self, interfaces: Sequence[str], /) -> None: ...
    def send(self, message: str, /) -> None: ...
    def enableLoopback(self, enable: bool, /) -> None: ...
    errorCallback: Callable[[str], None] | None

class Listener:
    """UDP multicast receiver: a worker thread hands each datagram to listenCallback."""

    def __init__(self, interfaces: Sequence[str], /) -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    running: bool
    errorCallback: Callable[[str], None] | None
    listenCallback: Callable[[str], None] | None

__version__: str
