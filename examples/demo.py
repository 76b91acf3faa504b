"""velotrax on loopback: a request and reply over a raw socket and over the Client, and a
multicast round trip. Runs with no configuration and prints what happens."""

import io
import socket
import sys
import threading

import velotrax


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


def raw_request(port: int, request: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=10) as peer:
        peer.sendall(request)
        reply = b""
        while chunk := peer.recv(4096):
            reply += chunk
        return reply


def main() -> None:
    # The module writes its own lines straight to standard output; keep ours in step with them.
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(line_buffering=True)
    print(f"velotrax {velotrax.__version__}")
    port = free_port()
    server = velotrax.Server("127.0.0.1", port)

    def answer(text: str) -> list[int]:
        print(f"server: request {text!r}")
        return list(f"pong: {text}".encode())

    server.serverCallback = answer
    server.errorCallback = lambda report: print(f"server: {report}")
    server.start()
    print(f"server: listening on 127.0.0.1:{port}")

    print(f"raw peer: reply {raw_request(port, b'hello\r\n')!r}")

    done = threading.Event()
    client = velotrax.Client("127.0.0.1", port)

    def on_reply(reply: list[int]) -> None:
        print(f"client: reply {bytes(reply)!r}")
        done.set()

    def on_error(report: str) -> None:
        print(f"client: {report}")
        done.set()

    client.clientCallback = on_reply
    client.errorCallback = on_error
    client.transmit(list(b"ping\r\n"))
    done.wait(10)

    server.stop()
    print(f"server: stopped, running={server.running}")

    heard: list[str] = []
    all_heard = threading.Event()
    listener = velotrax.Listener(["127.0.0.1"])

    def hear(text: str) -> None:
        print(f"listener: heard {text!r}")
        heard.append(text)
        if len(heard) == 3:
            all_heard.set()

    listener.listenCallback = hear
    listener.start()
    broadcaster = velotrax.Broadcaster(["127.0.0.1"])
    broadcaster.enableLoopback(True)
    for n in range(3):
        broadcaster.send(f"announcement {n}")
    all_heard.wait(5)
    listener.stop()
    print(f"listener: stopped after {len(heard)} datagrams")


if __name__ == "__main__":
    main()
