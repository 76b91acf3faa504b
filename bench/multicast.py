"""Multicast measurements on loopback, one per process, started by measure.py.

    python3.14 bench/multicast.py send KIND COUNT
        COUNT datagrams of the same text to the group out of 127.0.0.1; KIND is broadcaster
        (Broadcaster.send), sendto (a socket.sendto loop with IP_MULTICAST_IF 127.0.0.1) or
        connected (the same socket connected to the group, a socket.send loop).
    python3.14 bench/multicast.py drain KIND COUNT
        COUNT datagrams are queued on the receiving socket first, then the receiver is let go
        and timed until its callback has seen all of them; KIND is listener (velotrax
        Listener) or recvfrom (a Python receive loop calling the same callback).
    python3.14 bench/multicast.py receive KIND COUNT
        Joins the group, prints a line once it listens, and takes datagrams that each carry the
        CLOCK_MONOTONIC time at which they were sent, until COUNT have come or its standard
        input closes; KIND is listener or recvfrom (a thread in a blocking recvfrom loop).
    python3.14 bench/multicast.py pace COUNT SEED
        Sends COUNT such datagrams, one at a time, 2 to 20 ms apart (gaps drawn from SEED).

Prints one JSON object (receive: when its standard input closes); send's has the process's CPU
time and minor page faults per datagram over the sending loop.
"""

import json
import os
import random
import resource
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


def usage():
    """The process's CPU time (all threads) and minor page faults so far."""
    return time.process_time(), resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def send(kind, count):
    if kind == "broadcaster":
        import velotrax

        broadcaster = velotrax.Broadcaster([INTERFACE])
        errors = []
        broadcaster.errorCallback = errors.append
        send_one = broadcaster.send
        message = TEXT
        before = usage()
        began = time.perf_counter()
        for _ in range(count):
            send_one(message)
        elapsed = time.perf_counter() - began
        after = usage()
    elif kind in ("sendto", "connected"):
        sock = sender(loop=False)  # as a Broadcaster leaves it
        errors = []
        data = TEXT.encode()
        group = (GROUP, PORT)
        before = usage()
        began = time.perf_counter()
        if kind == "connected":
            # The kernel keeps the address: each send names none.
            sock.connect(group)
            send_one = sock.send
            for _ in range(count):
                try:
                    send_one(data)
                except OSError as error:
                    errors.append(str(error))
        else:
            send_one = sock.sendto
            for _ in range(count):
                try:
                    send_one(data, group)
                except OSError as error:
                    errors.append(str(error))
        elapsed = time.perf_counter() - began
        after = usage()
    else:
        sys.exit(f"unknown sender kind {kind}")
    return {"kind": kind, "datagrams": count, "errors": len(errors), "elapsed_s": elapsed, "rate": count / elapsed,
            "cpu_us": (after[0] - before[0]) * 1e6 / count, "faults": (after[1] - before[1]) / count}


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
    sock = joined_socket()
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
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


def joined_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", PORT))
    membership = socket.inet_aton(GROUP) + socket.inet_aton(INTERFACE)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    return sock


def pace(count, seed):
    gaps = random.Random(seed)
    sock = sender(loop=True)
    group = (GROUP, PORT)
    deadline = time.monotonic() + TIME_LIMIT
    sent = 0
    for _ in range(count):
        time.sleep(gaps.uniform(0.002, 0.020))
        if time.monotonic() > deadline:
            break
        sock.sendto(b"%d" % time.monotonic_ns(), group)
        sent += 1
    return {"sent": sent}


def receive(kind, count):
    delays = []
    arrived = threading.Event()

    def on_text(text):
        now = time.monotonic_ns()
        if text.isdigit():
            delays.append(now - int(text))
            if len(delays) == count:
                arrived.set()

    errors = []
    if kind == "listener":
        import velotrax

        listener = velotrax.Listener([INTERFACE])
        listener.errorCallback = errors.append
        listener.listenCallback = on_text
        listener.start()
    elif kind == "recvfrom":
        sock = joined_socket()

        def loop():
            for _ in range(count):
                datagram, _ = sock.recvfrom(1024)
                on_text(datagram.split(b"\0", 1)[0].decode(errors="replace"))

        threading.Thread(target=loop, daemon=True).start()  # blocked in recvfrom until the process ends
    else:
        sys.exit(f"unknown receiver kind {kind}")
    print(json.dumps({"event": "ready"}), flush=True)
    sys.stdin.buffer.read()
    arrived.wait(1.0)  # the last datagrams may still be on their way
    if kind == "listener":
        listener.stop()
    delays.sort()
    us = [d / 1000 for d in delays]

    def percentile(p):
        return us[min(len(us) - 1, int(p * len(us)))] if us else None

    return {"kind": kind, "arrived": len(us), "errors": len(errors), "p50_us": percentile(0.50),
            "p99_us": percentile(0.99), "max_us": us[-1] if us else None}


def main():
    mode = sys.argv[1]
    if mode == "send":
        result = send(sys.argv[2], int(sys.argv[3]))
    elif mode == "drain":
        result = drain(sys.argv[2], int(sys.argv[3]))
    elif mode == "receive":
        result = receive(sys.argv[2], int(sys.argv[3]))
    elif mode == "pace":
        result = pace(int(sys.argv[2]), int(sys.argv[3]))
    else:
        sys.exit(f"unknown mode {mode}")
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
