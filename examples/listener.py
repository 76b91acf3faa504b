"""Multicast listener: prints what is sent to the velotrax group (239.255.255.247, port 8080)
for --seconds, or until --count datagrams have arrived, or until Ctrl-C.

Run examples/announcer.py while it listens.
"""

import argparse
import queue
import time

import velotrax


def main() -> None:
    parser = argparse.ArgumentParser(description="Print what arrives from the multicast group.")
    parser.add_argument("--interface", default="127.0.0.1", help="local interface address (default %(default)s)")
    parser.add_argument("--seconds", type=float, default=10.0, help="listen this long (default %(default)s)")
    parser.add_argument("--count", type=int, help="stop after this many datagrams")
    args = parser.parse_args()

    # The callbacks run on the listener's worker thread; the main thread does the printing.
    heard: queue.Queue[tuple[str, str]] = queue.Queue()
    listener = velotrax.Listener([args.interface])
    listener.listenCallback = lambda text: heard.put(("heard", text))
    listener.errorCallback = lambda text: heard.put(("error", text))
    listener.start()
    print(f"listening on 239.255.255.247:8080 via {args.interface}", flush=True)

    received = 0
    deadline = time.monotonic() + args.seconds
    try:
        while args.count is None or received < args.count:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            try:
                kind, text = heard.get(timeout=remaining)
            except queue.Empty:
                break
            print(f"{kind}: {text}", flush=True)
            received += kind == "heard"
    except KeyboardInterrupt:
        pass
    finally:
        listener.stop()
    print("stopped", flush=True)


if __name__ == "__main__":
    main()
