"""pybind11 client/server plugin"""

from collections.abc import Callable, Iterator
from typing import Protocol, SupportsIndex, TypeAlias, TypeVar

# Every parameter is positional-only: the bindings give none a keyword name.
# A callback property reads as None while it is empty, and assigning None empties it. What a
# callback returns is ignored, except serverCallback's reply: those return object.

_T_co = TypeVar("_T_co", covariant=True)

class _SequenceNotText(Protocol[_T_co]):
    # What the bindings convert to a list: a list, tuple, range and the like, but not a str,
    # bytes or bytearray (the runtime refuses a str or bytes there). Those three narrow
    # __contains__, which is how a type checker tells them apart.
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[_T_co]: ...
    def __getitem__(self, index: SupportsIndex, /) -> _T_co: ...
    def __contains__(self, value: object, /) -> bool: ...

# Integers: int, bool or anything with __index__. SupportsInt would let a float through, which
# the runtime refuses.
_Int: TypeAlias = SupportsIndex

# Bytes for the wire: integers from 0 to 255; a bytearray is taken byte for byte.
_Bytes: TypeAlias = _SequenceNotText[_Int] | bytearray

class Server:
    """TCP request/reply server: one worker thread, one connection at a time."""

    def __init__(self, address: str, port: _Int, /) -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    errorCallback: Callable[[str], object] | None
    @property
    def serverCallback(self) -> Callable[[str], list[int]] | None: ...
    @serverCallback.setter
    def serverCallback(self, callback: Callable[[str], _Bytes] | None, /) -> None: ...
    running: bool

class Client:
    """TCP client: every transmit runs one exchange on a thread of its own."""

    def __init__(self, address: str, port: _Int, /) -> None: ...
    def transmit(self, request: _Bytes, /) -> None: ...
    def setEndpoint(self, address: str, port: _Int, /) -> None: ...
    @property
    def timeout(self) -> int: ...
    @timeout.setter
    def timeout(self, seconds: _Int, /) -> None: ...
    errorCallback: Callable[[str], object] | None
    @property
    def clientCallback(self) -> Callable[[_Bytes], object] | None: ...
    @clientCallback.setter
    def clientCallback(self, callback: Callable[[list[int]], object] | None, /) -> None: ...

class Broadcaster:
    """UDP multicast sender: one socket per local interface address."""

    def __init__(self, interfaces: _SequenceNotText[str], /) -> None: ...
    def send(self, message: str | bytes | bytearray, /) -> None: ...
    def enableLoopback(self, enable: bool, /) -> None: ...
    errorCallback: Callable[[str], object] | None

class Listener:
    """UDP multicast receiver: a worker thread hands each datagram to listenCallback."""

    def __init__(self, interfaces: _SequenceNotText[str], /) -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    running: bool
    errorCallback: Callable[[str], object] | None
    listenCallback: Callable[[str], object] | None

__version__: str
