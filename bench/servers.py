"""Servers for the request/reply exchange, one per process, started by measure.py.

    python3.14 bench/servers.py KIND PORT [REPLY_BYTES]

KIND is velotrax-list (callback returns list(b"pong")), velotrax-pre (callback returns a list
built once), socketserver, asyncio or blocking (the plain loop: accept, recv up to 64 KiB at a
time into a bytearray until it ends in CR LF, sendall, close). Each listens on 127.0.0.1:PORT, prints one
JSON line once it accepts connections, and serves until its standard input is closed. A reply
size other than 4 serves that many bytes instead of "pong".
"""

import asyncio
import json
import os
import socket
import socketserver
import sys
import threading


def reply_bytes(size):
    if size == 4:
        return b"pong"
    return (b"abcdefghijklmnopqrstuvwxyz" * (size // 26 + 1))[:size]


def ready(port):
    print(json.dumps({"event": "ready", "port": port, "pid": os.getpid()}), flush=True)


def wait_for_eof():
    sys.stdin.buffer.read()  # blocks without the interpreter lock


def serve_velotrax(port, reply, precomputed):
    import velotrax

    server = velotrax.Server("127.0.0.1", port)
    errors = []
    server.errorCallback = errors.append
    if precomputed:
        prepared = list(reply)
        server.serverCallback = lambda text: prepared
    else:
        server.serverCallback = lambda text: list(b"pong")
    server.start()
    ready(port)
    wait_for_eof()
    server.stop()
    if errors:
        print(json.dumps({"event": "errors", "count": len(errors), "first": errors[0]}), flush=True)


def serve_socketserver(port, reply):
    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            self.rfile.readline()
            self.wfile.write(reply)

    socketserver.TCPServer.allow_reuse_address = True
    with socketserver.TCPServer(("127.0.0.1", port), Handler) as server:
        threading.Thread(target=lambda: (wait_for_eof(), server.shutdown()), daemon=True).start()
        ready(port)
        server.serve_forever()


def serve_asyncio(port, reply):
    async def handle(reader, writer):
        try:
            await reader.readuntil(b"\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        writer.write(reply)
        await writer.drain()
        writer.close()
        await writer.wait_closed()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", port, limit=1 << 20)
        ready(port)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, wait_for_eof)
        server.close()

    asyncio.run(main())


def serve_blocking(port, reply):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(5)
    threading.Thread(target=lambda: (wait_for_eof(), os._exit(0)), daemon=True).start()
    ready(port)
    while True:
        conn, _ = listener.accept()
        data = bytearray()
        while not data.endswith(b"\r\n"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        conn.sendall(reply)
        conn.close()


def main():
    kind, port = sys.argv[1], int(sys.argv[2])
    reply = reply_bytes(int(sys.argv[3]) if len(sys.argv) > 3 else 4)
    if kind == "velotrax-list":
        serve_velotrax(port, reply, precomputed=False)
    elif kind == "velotrax-pre":
        serve_velotrax(port, reply, precomputed=True)
    elif kind == "socketserver":
        serve_socketserver(port, reply)
    elif kind == "asyncio":
        serve_asyncio(port, reply)
    elif kind == "blocking":
        serve_blocking(port, reply)
    else:
        sys.exit(f"unknown server kind {kind}")


if __name__ == "__main__":
    main()
