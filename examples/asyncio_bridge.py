"""velotrax in an asyncio program: it serves with a velotrax Server whose replies come from a
coroutine, and awaits the replies of velotrax Client transmissions.

velotrax calls back on threads of its own, never on the event loop's thread, and asyncio objects
may only be touched from that thread. Each callback therefore hands its work over to the loop:

- a transmission's reply or report resolves an asyncio future through loop.call_soon_threadsafe;
- the server's reports go into an asyncio.Queue the same way, and a task prints them;
- the server's worker has each request answered by a coroutine on the loop
  (asyncio.run_coroutine_threadsafe) and waits for the reply, letting go of the interpreter
  lock while it waits, so the loop runs meanwhile.
"""

import argparse
import asyncio
import sys
from collections.abc import Callable, Coroutine

import velotrax

LOOPBACK = "127.0.0.1"


def call_in_loop(loop: asyncio.AbstractEventLoop, fn: Callable[..., object], *args: object) -> None:
    """Has fn(*args) run on the loop's thread; callable from any thread."""
    try:
        loop.call_soon_threadsafe(fn, *args)
    except RuntimeError:
        pass  # the loop is closed: nobody is waiting any more


def settle(future: "asyncio.Future[bytes]", reply: bytes | None, report: str | None) -> None:
    if future.done():  # cancelled: whoever awaited it gave up
        return
    if report is not None:
        future.set_exception(ConnectionError(report))
    else:
        future.set_result(reply or b"")


def transmit(client: velotrax.Client, request: bytes) -> "asyncio.Future[bytes]":
    """Starts one exchange; the future gets the reply, or a ConnectionError with the report."""
    loop = asyncio.get_running_loop()
    future: asyncio.Future[bytes] = loop.create_future()
    # Exactly one of the two runs, once, on the transmission's own thread. Each transmission
    # keeps the callbacks set when it starts, so one client serves any number of futures.
    client.clientCallback = lambda reply: call_in_loop(loop, settle, future, bytes(reply), None)
    client.errorCallback = lambda report: call_in_loop(loop, settle, future, None, report)
    client.transmit(list(request))
    return future


def answered_on(
    loop: asyncio.AbstractEventLoop, handler: Callable[[str], Coroutine[None, None, bytes]], limit: float
) -> Callable[[str], bytearray]:
    """A serverCallback that has handler answer each request on the loop."""

    def on_request(text: str) -> bytearray:
        # On the server's worker thread, which waits here for the loop.
        pending = asyncio.run_coroutine_threadsafe(handler(text), loop)
        try:
            return bytearray(pending.result(limit))
        except TimeoutError:
            pending.cancel()
            raise  # reported to errorCallback; the peer gets no reply

    return on_request


async def shout(request: str) -> bytes:
    await asyncio.sleep(0.01)  # stands for real asynchronous work: a database, another service
    return request.upper().encode()


async def print_reports(reports: "asyncio.Queue[str]") -> None:
    while True:
        print(f"server report: {await reports.get()}", flush=True)


async def main() -> int:
    parser = argparse.ArgumentParser(description="Serve and request from one asyncio program.")
    parser.add_argument("words", nargs="*", default=["alpha", "beta", "gamma"], help="one request each")
    parser.add_argument("--port", type=int, default=5000, help="TCP port on 127.0.0.1 (default %(default)s)")
    parser.add_argument("--timeout", type=int, default=5, help="limit of each network wait, seconds")
    args = parser.parse_args()
    loop = asyncio.get_running_loop()

    reports: asyncio.Queue[str] = asyncio.Queue()
    printer = asyncio.create_task(print_reports(reports))
    server = velotrax.Server(LOOPBACK, args.port)
    server.serverCallback = answered_on(loop, shout, args.timeout)
    server.errorCallback = lambda text: call_in_loop(loop, reports.put_nowait, text)
    server.start()
    print(f"serving on {LOOPBACK}:{args.port}", flush=True)

    outcomes: list[bytes | BaseException] = []
    try:
        client = velotrax.Client(LOOPBACK, args.port)
        client.timeout = args.timeout
        # The server takes a request as complete when it ends in CR LF.
        futures = [transmit(client, f"{word}\r\n".encode()) for word in args.words]
        try:
            async with asyncio.timeout(len(args.words) * 3 * args.timeout + 5):
                outcomes = await asyncio.gather(*futures, return_exceptions=True)
        except TimeoutError:
            print("error: no answer in time", flush=True)
    finally:
        # stop waits for the worker, and the worker may be waiting for this loop: wait for it on
        # another thread so that the loop keeps running.
        await asyncio.to_thread(server.stop)
        await asyncio.sleep(0)  # reports handed over before the stop reach the queue
        printer.cancel()
        while not reports.empty():
            print(f"server report: {reports.get_nowait()}", flush=True)

    replies = 0
    for outcome in outcomes:
        if isinstance(outcome, bytes):
            print(f"reply: {outcome.decode(errors='replace')}", flush=True)
            replies += 1
        else:
            print(f"error: {outcome}", flush=True)
    print(f"{replies} of {len(args.words)} replies", flush=True)
    return 0 if replies == len(args.words) else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
