"""Multicast announcer: sends a few lines to the velotrax group (239.255.255.247, port 8080).

It sends out of the loopback interface with loopback enabled, so that listeners on this host
(examples/listener.py) hear it. Each line is one datagram.
"""

import argparse
import time

import velotrax


def main() -> None:
    parser = argparse.ArgumentParser(description="Send a few lines to the multicast group.")
    parser.add_argument("--interface", default="127.0.0.1", help="local interface address (default %(default)s)")
    parser.add_argument("--count", type=int, default=3, help="lines to send (default %(default)s)")
    parser.add_argument("--interval", type=float, default=0.2, help="seconds between lines")
    parser.add_argument("--text", default="announcement", help="what each line says")
    args = parser.parse_args()

    broadcaster = velotrax.Broadcaster([args.interface])
    # A failed send is reported here, on this thread, before send returns.
    broadcaster.errorCallback = lambda text: print(f"error: {text}", flush=True)
    broadcaster.enableLoopback(True)  # off by default: nothing on this host would hear it
    for number in range(1, args.count + 1):
        if number > 1:
            time.sleep(args.interval)
        line = f"{args.text} {number} of {args.count}"
        broadcaster.send(line)
        print(f"sent: {line}", flush=True)


if __name__ == "__main__":
    main()
