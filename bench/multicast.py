"""Multicast measurements on loopback, one per process, started by run.py.

    python3.14 bench/multicast.py send KIND COUNT
        COUNT datagrams of the same text to the group out of 127.0.0.1; KIND is broadcaster
        (Broadcaster.send) or sendto (a socket.sendto loop with IP_MULTICAST_IF 127.0.0.1).
    python3.14 bench/multicast.py drain KIND COUNT
        COUNT datagrams are queued on the receiving socket first, then the receiver is let go
        and timed until its callback has seen all of them; KIND is listener (velotrax
        Listener) or recvfrom (a Python receive loop calling the same callback).

Prints one JSON object.
"""

import json
import os
import socket
import sys
import threading
import time

GROUP = "239.255.255.247"
PORT = 8080
INTERFACE = "127.0.0.1"
TEXT = "velotrax status: node 7 ready"
TIME_LIMIT = 60.0
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
# Room for every queued datagram: each small one costs about a kilobyte of receive buffer.
RECEIVE_BUFFER = 64 << 20


def sender(loop):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1 if loop else 0)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(INTERFACE))
    return sock


def send(kind, count):
    if kind == "broadcaster":
        import velotrax

        broadcaster = velotrax.Broadcaster([INTERFACE])
        errors = []
        broadcaster.errorCallback = errors.append
        send_one = broadcaster.send
        message = TEXT
        began = time.perf_counter()
        for _ in range(count):
            send_one(message)
        elapsed = time.perf_counter() - began
    elif kind == "sendto":
        sock = sender(loop=False)  # as a Broadcaster leaves it
        errors = []
        data = TEXT.encode()
        group = (GROUP, PORT)
        send_one = sock.sendto
        began = time.perf_counter()
        for _ in range(count):
            try:
                send_one(data, group)
            except OSError as error:
                errors.append(str(error))
        elapsed = time.perf_counter() - began
    else:
        sys.exit(f"unknown sender kind {kind}")
    return {"kind": kind, "datagrams": count, "errors": len(errors), "elapsed_s": elapsed, "rate": count / elapsed}


def socket_descriptors():
    found = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}").startswith("socket:"):
                found.add(int(name))
        except OSError:
            pass  # the descriptor of the listing itself is gone by now
    return found


def enlarge_receive_buffer(fd):
    """Gives the socket behind fd a receive buffer that holds the whole burst."""
    sock = socket.socket(fileno=os.dup(fd))
    try:
        if sock.type != socket.SOCK_DGRAM or sock.getsockname()[1] != PORT:
            return False
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
        return True
    finally:
        sock.close()


class Counter:
    def __init__(self, expected):
        self.expected = expected
        self.count = 0
        self.wrong = 0
        self.finished_at = None
        self.done = threading.Event()

    def __call__(self, text):
        if text != TEXT:
            self.wrong += 1
        self.count += 1
        if self.count == self.expected:
            self.finished_at = time.perf_counter()
            self.done.set()


def drain_listener(count, counter, out):
    import velotrax

    listener = velotrax.Listener([INTERFACE])
    errors = []
    listener.errorCallback = errors.append
    primed, release = threading.Event(), threading.Event()

    def on_datagram(text):
        if text == "prime":
            primed.set()
            release.wait(TIME_LIMIT)  # holds the worker until the burst is queued
            return
        counter(text)

    listener.listenCallback = on_datagram
    # The Listener's socket gets the receive buffer the Python peer asks for, found among the
    # descriptors that start() opened.
    before = socket_descriptors()
    listener.start()
    out["buffer_enlarged"] = any([enlarge_receive_buffer(fd) for fd in socket_descriptors() - before])
    sock = sender(loop=True)
    sock.sendto(b"prime", (GROUP, PORT))
    if not primed.wait(5):
        raise SystemExit("listener never received the priming datagram")
    data = TEXT.encode()
    for _ in range(count):
        sock.sendto(data, (GROUP, PORT))
    began = time.perf_counter()
    release.set()
    counter.done.wait(TIME_LIMIT)
    out["errors"] = len(errors)
    listener.stop()
    return began


def drain_recvfrom(count, counter, out):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
    sock.bind(("", PORT))
    membership = socket.inet_aton(GROUP) + socket.inet_aton(INTERFACE)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    sock.settimeout(1.0)
    out["buffer_enlarged"] = True
    out["errors"] = 0
    send_sock = sender(loop=True)
    data = TEXT.encode()
    for _ in range(count):
        send_sock.sendto(data, (GROUP, PORT))
    began = time.perf_counter()
    deadline = time.monotonic() + TIME_LIMIT
    while counter.count < count and time.monotonic() < deadline:
        try:
            datagram, _ = sock.recvfrom(1024)
        except TimeoutError:
            break
        counter(datagram.split(b"\0", 1)[0].decode())
    return began


def drain(kind, count):
    counter = Counter(count)
    out = {"kind": kind, "datagrams": count}
    runner = {"listener": drain_listener, "recvfrom": drain_recvfrom}[kind]
    began = runner(count, counter, out)
    complete = counter.finished_at is not None
    elapsed = (counter.finished_at if complete else time.perf_counter()) - began
    out.update(arrived=counter.count, wrong=counter.wrong, complete=complete, elapsed_s=elapsed,
               rate=counter.count / elapsed)
    return out


def main():
    mode, kind, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "send":
        result = send(kind, count)
    elif mode == "drain":
        result = drain(kind, count)
    else:
        sys.exit(f"unknown mode {mode}")
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
