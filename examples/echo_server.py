"""Echo server: answers every request with the request's own text, until Ctrl-C or --seconds.

A request is one line ending in CR LF; the reply is the line without it, and then the server
closes the connection. Try it with examples/client_requests.py, or with
    printf 'hello\\r\\n' | socat - TCP:127.0.0.1:5000
"""

import argparse
import threading

import velotrax


def main() -> None:
    parser = argparse.ArgumentParser(description="Echo server on a loopback port.")
    parser.add_argument("--address", default="127.0.0.1", help="local IPv4 address (default %(default)s)")
    parser.add_argument("--port", type=int, default=5000, help="TCP port (default %(default)s)")
    parser.add_argument("--seconds", type=float, help="stop after this long (default: at Ctrl-C)")
    args = parser.parse_args()

    def echo(request: str) -> bytearray:
        # Runs on the server's worker thread. A reply is a sequence of byte values: a bytearray
        # or a list of ints, never bytes or str.
        print(f"request: {request}", flush=True)
        return bytearray(request.encode())

    server = velotrax.Server(args.address, args.port)
    server.serverCallback = echo
    server.errorCallback = lambda text: print(f"error: {text}", flush=True)
    server.start()
    print(f"echo server on {args.address}:{args.port}", flush=True)
    try:
        threading.Event().wait(args.seconds)  # no timeout: until Ctrl-C
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    print("stopped", flush=True)


if __name__ == "__main__":
    main()
