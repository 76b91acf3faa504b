"""Sends several requests at once to a request/reply server (examples/echo_server.py, for one)
and prints each reply as it arrives.

Every transmit runs on a thread of its own, so replies come back in whatever order the
exchanges finish; each one brings exactly one reply or one error.
"""

import argparse
import queue
import sys
import time

import velotrax


def main() -> int:
    parser = argparse.ArgumentParser(description="Send requests, print the replies.")
    parser.add_argument("words", nargs="*", default=["alpha", "beta", "gamma"], help="one request each")
    parser.add_argument("--address", default="127.0.0.1", help="server's IPv4 address (default %(default)s)")
    parser.add_argument("--port", type=int, default=5000, help="server's TCP port (default %(default)s)")
    parser.add_argument("--timeout", type=int, default=5, help="limit of each network wait, seconds")
    args = parser.parse_args()

    outcomes: queue.Queue[tuple[str, str]] = queue.Queue()
    client = velotrax.Client(args.address, args.port)
    client.timeout = args.timeout
    # Both run on the transmit's worker thread: hand the outcome over to the main thread.
    client.clientCallback = lambda reply: outcomes.put(("reply", bytes(reply).decode(errors="replace")))
    client.errorCallback = lambda text: outcomes.put(("error", text))

    for word in args.words:
        # The server takes a request as complete when it ends in CR LF.
        client.transmit(list(f"{word}\r\n".encode()))

    replies = 0
    deadline = time.monotonic() + 3 * args.timeout + 5
    for _ in args.words:
        try:
            kind, text = outcomes.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            print("error: no answer in time", flush=True)
            break
        print(f"{kind}: {text}", flush=True)
        replies += kind == "reply"
    print(f"{replies} of {len(args.words)} replies", flush=True)
    return 0 if replies == len(args.words) else 1


if __name__ == "__main__":
    sys.exit(main())
