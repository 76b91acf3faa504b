"""Client-side measurements, one per process, started by measure.py against a native server.

    python3.14 bench/clients.py burst KIND PORT M [LIMIT]
        M exchanges dispatched at once; KIND is velotrax (Client.transmit), threads (one
        thread per request with a blocking socket) or asyncio (open_connection and gather).
        Timed from the first dispatch until every callback has arrived, or LIMIT seconds
        (default 60) have passed; the rate counts the replies that came.
    python3.14 bench/clients.py sequential KIND PORT COUNT REQUEST_BYTES REPLY_BYTES
        COUNT exchanges one after another; KIND is velotrax or python (blocking socket, recv
        loop, then list(data)). Each timed until its callback holds the reply as a list.

Every callback receives the reply as a list of ints, as Client.clientCallback does. Prints one
JSON object, with the process's minor page faults per exchange over the timed part (and, for a
burst, its CPU time per exchange, all threads).
"""

import asyncio
import json
import resource
import socket
import statistics
import sys
import threading
import time

HOST = "127.0.0.1"
TIME_LIMIT = 60.0


def make_request(size):
    if size == 6:
        return b"ping\r\n"
    body = (b"abcdefghijklmnopqrstuvwxyz" * (size // 26 + 1))[: size - 2]
    return body + b"\r\n"


class Arrivals:
    """Counts callbacks from any thread and notes when the expected number has arrived."""

    def __init__(self, expected):
        self.expected = expected
        self.count = 0
        self.errors = []
        self.sizes = []
        self.finished_at = None
        self.done = threading.Event()
        self._lock = threading.Lock()

    def _arrive(self):
        with self._lock:
            self.count += 1
            if self.count == self.expected:
                self.finished_at = time.perf_counter()
                self.done.set()

    def reply(self, data):
        self.sizes.append(len(data))
        self._arrive()

    def error(self, text):
        self.errors.append(text)
        self._arrive()


def recv_all(sock):
    chunks = []
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def remaining(began, limit):
    return max(0.0, began + limit - time.perf_counter())


def burst_velotrax(port, m, arrivals, limit):
    import velotrax

    client = velotrax.Client(HOST, port)
    client.clientCallback = arrivals.reply
    client.errorCallback = arrivals.error
    request = list(make_request(6))
    began = time.perf_counter()
    for _ in range(m):
        if not remaining(began, limit):
            break  # dispatching alone took all the time: what was not sent counts as missing
        client.transmit(request)
    arrivals.done.wait(remaining(began, limit))
    return began


def burst_threads(port, m, arrivals, limit):
    request = make_request(6)

    def exchange():
        try:
            with socket.create_connection((HOST, port)) as sock:
                sock.sendall(request)
                data = recv_all(sock)
        except OSError as error:
            arrivals.error(str(error))
        else:
            arrivals.reply(list(data))

    began = time.perf_counter()
    for _ in range(m):
        if not remaining(began, limit):
            break
        threading.Thread(target=exchange, daemon=True).start()
    arrivals.done.wait(remaining(began, limit))
    return began


def burst_asyncio(port, m, arrivals, limit):
    request = make_request(6)

    async def exchange():
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
            writer.write(request)
            data = await reader.read()
            writer.close()
            await writer.wait_closed()
        except OSError as error:
            arrivals.error(str(error))
        else:
            arrivals.reply(list(data))

    async def main():
        began = time.perf_counter()
        try:
            await asyncio.wait_for(asyncio.gather(*(exchange() for _ in range(m))), remaining(began, limit))
        except TimeoutError:
            pass  # counted as the replies missing
        return began

    return asyncio.run(main())


def burst(kind, port, m, limit=TIME_LIMIT):
    arrivals = Arrivals(m)
    runner = {"velotrax": burst_velotrax, "threads": burst_threads, "asyncio": burst_asyncio}[kind]
    if kind == "velotrax":
        import velotrax  # noqa: F401  (loaded before the measured part, as asyncio is)
    faults, cpu = minor_faults(), time.process_time()
    began = runner(port, m, arrivals, limit)
    faults, cpu = minor_faults() - faults, time.process_time() - cpu
    complete = arrivals.finished_at is not None
    elapsed = (arrivals.finished_at if complete else time.perf_counter()) - began
    return {
        "kind": kind,
        "exchanges": m,
        "arrived": arrivals.count,
        "errors": len(arrivals.errors),
        "first_error": arrivals.errors[0] if arrivals.errors else "",
        "bad_replies": sum(1 for size in arrivals.sizes if size != 4),
        "complete": complete,
        "elapsed_s": elapsed,
        "rate": len(arrivals.sizes) / elapsed,
        "faults": faults / m,
        "cpu_us": cpu * 1e6 / m,
    }


def sequential(kind, port, count, request_bytes, reply_bytes):
    request = make_request(request_bytes)
    times, sizes, errors, faults = [], [], [], []
    deadline = time.monotonic() + TIME_LIMIT
    if kind == "velotrax":
        import velotrax

        client = velotrax.Client(HOST, port)
        payload = list(request)
        state = {}
        arrived = threading.Event()

        def on_reply(data):
            state["at"] = time.perf_counter()
            state["size"] = len(data)
            arrived.set()

        def on_error(text):
            state["at"] = time.perf_counter()
            state["error"] = text
            arrived.set()

        client.clientCallback = on_reply
        client.errorCallback = on_error
        for _ in range(count):
            if time.monotonic() > deadline:
                break
            state.clear()
            arrived.clear()
            faulted = minor_faults()
            began = time.perf_counter()
            client.transmit(payload)
            if not arrived.wait(TIME_LIMIT):
                errors.append("no callback")
                break
            times.append(state["at"] - began)
            faults.append(minor_faults() - faulted)
            if "error" in state:
                errors.append(state["error"])
            else:
                sizes.append(state["size"])
    elif kind == "python":
        for _ in range(count):
            if time.monotonic() > deadline:
                break
            faulted = minor_faults()
            began = time.perf_counter()
            try:
                with socket.create_connection((HOST, port)) as sock:
                    sock.sendall(request)
                    data = recv_all(sock)
                reply = list(data)
            except OSError as error:
                errors.append(str(error))
                continue
            times.append(time.perf_counter() - began)
            faults.append(minor_faults() - faulted)
            sizes.append(len(reply))
            del reply
    else:
        sys.exit(f"unknown client kind {kind}")
    return {
        "kind": kind,
        "exchanges": len(times),
        "errors": len(errors),
        "first_error": errors[0] if errors else "",
        "bad_replies": sum(1 for size in sizes if size != reply_bytes),
        "median_s": statistics.median(times) if times else None,
        "rate": 1 / statistics.median(times) if times else None,
        "mean_s": statistics.fmean(times) if times else None,
        "total_s": sum(times),
        "faults": statistics.median(faults) if faults else None,
    }


def main():
    # A thousand sockets at once need more than the usual 1024 descriptors.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    mode, kind, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "burst":
        result = burst(kind, port, int(sys.argv[4]), *(float(a) for a in sys.argv[5:6]))
    elif mode == "sequential":
        result = sequential(kind, port, *(int(a) for a in sys.argv[4:7]))
    else:
        sys.exit(f"unknown mode {mode}")
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
