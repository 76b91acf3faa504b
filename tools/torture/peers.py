"""Raw TCP peers of the torture run, each one kind of program at the other end of a Server's
connection. A peer never blocks: one non-blocking socket, sending what it has to send while it
reads what arrives, every wait bounded by its deadline. It returns what it saw; the driver
judges it (see driver.judge_peer)."""

import errno
import select
import socket
import struct
import time

LOOPBACK = "127.0.0.1"
CHUNK = 256 * 1024
CONNECT_LIMIT = 60.0


def request(rid, p, bad_utf8=False):
    """The request bytes a peer sends: a header that serverCallback reads, filler, CR LF."""
    head = f"R {rid} {p['mode']} {p['size']} {p['arg']} ~".encode()
    body = b"a" * p.get("filler", 0) + (b"\xff\xfe" if bad_utf8 else b"")
    return head + body + (b"\r\n" if p.get("crlf", True) else b"")


def reply_size(pid, rid, size):
    return len(f"{pid} {rid}\n") + size + len(f"\n{rid} end\n")


def verdict(data, pid, rid, size):
    """Whether data is the whole reply that the Server's callback makes (subject.reply_for)."""
    header = f"{pid} {rid}\n".encode()
    trailer = f"\n{rid} end\n".encode()
    if len(data) != len(header) + size + len(trailer):
        return "length"
    if not data.startswith(header):
        return "header"
    if not data.endswith(trailer):
        return "trailer"
    body = memoryview(data)[len(header) : len(data) - len(trailer)]
    return "ok" if bytes(body).count(0) == size else "body"


class Peer:
    """One connection: the outcome fields that judge_peer reads."""

    def __init__(self, port, deadline, cap):
        self.port = port
        self.deadline = deadline
        self.cap = cap  # bytes kept of what arrives; the count goes on
        self.data = bytearray()
        self.count = 0
        self.out = bytearray()
        self.ending = None  # eof, reset, refused, deadline, error:<text>
        self.t0 = time.monotonic()
        self.t_connected = self.t_sent = self.t_first = self.t_last = self.t_eof = None
        self.sock = socket.socket()
        self.sock.setblocking(False)

    def connect(self):
        """Connects; past a full listen backlog the kernel retries the handshake for up to a
        minute (and may reset it), which ends as connect-timeout."""
        code = self.sock.connect_ex((LOOPBACK, self.port))
        limit = min(self.deadline, time.monotonic() + CONNECT_LIMIT)
        if code not in (0, errno.EINPROGRESS):
            self.ending = "refused" if code == errno.ECONNREFUSED else f"error:{errno.errorcode.get(code, code)}"
            return False
        while True:
            left = limit - time.monotonic()
            if left <= 0:
                self.ending = "connect-timeout"
                return False
            _, writable, _ = select.select([], [self.sock], [], min(left, 0.5))
            if writable:
                break
        code = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if code:
            self.ending = "refused" if code == errno.ECONNREFUSED else f"error:{errno.errorcode.get(code, code)}"
            return False
        self.t_connected = time.monotonic()
        return True

    def pump(self, until, read=True, done=None):
        """Sends what is queued and reads what arrives until until (a time), the end of the
        stream, a failure, or done() turning true. True while the connection is usable."""
        while self.ending is None:
            if done is not None and done():
                return True
            now = time.monotonic()
            if now >= until:
                return True
            if now >= self.deadline:
                self.ending = "deadline"
                return False
            readers = [self.sock] if read else []
            writers = [self.sock] if self.out else []
            if not readers and not writers:
                time.sleep(min(until, self.deadline) - now)
                continue
            readable, writable, _ = select.select(readers, writers, [], min(until, self.deadline) - now)
            try:
                if writable:
                    sent = self.sock.send(self.out[:CHUNK])
                    del self.out[:sent]
                    if not self.out:
                        self.t_sent = time.monotonic()
                if readable:
                    chunk = self.sock.recv(CHUNK)
                    now = time.monotonic()
                    if not chunk:
                        self.ending, self.t_eof = "eof", now
                        return False
                    self.t_first = self.t_first or now
                    self.t_last = now
                    self.count += len(chunk)
                    if len(self.data) < self.cap:
                        self.data += chunk[: self.cap - len(self.data)]
            except (BlockingIOError, InterruptedError):
                pass
            except (ConnectionResetError, BrokenPipeError) as error:
                self.ending = "reset" if isinstance(error, ConnectionResetError) else "pipe"
                self.t_eof = time.monotonic()
                return False
            except OSError as error:
                self.ending = f"error:{errno.errorcode.get(error.errno, error.errno)}"
                return False
        return False

    def send(self, data, read=True):
        """Queues data and pumps until it is all sent."""
        self.out += data
        self.pump(self.deadline, read=read, done=lambda: not self.out)

    def finish(self):
        """Reads to the end of the stream (or a failure, or the deadline)."""
        self.pump(self.deadline)

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def close(self):
        self.sock.close()


def run(kind, rid, p, port, pid, deadline, stopper=None, linger_bound=None):
    """One peer of kind; what it saw."""
    expect = reply_size(pid, rid, p["size"])
    peer = Peer(port, deadline, expect + 65536)
    try:
        if not peer.connect():
            return peer
        data = request(rid, p, bad_utf8=kind == "badutf8")
        if kind in ("polite", "badutf8"):
            peer.send(data)
            peer.finish()
        elif kind == "halfclose":
            peer.send(data)
            try:
                peer.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # reset meanwhile: finish() sees how it ended
            peer.finish()
        elif kind == "after":
            peer.send(data)
            peer.pump(time.monotonic() + p["delay"])
            # Ends in CR LF too: sent in the same read as the request, it hides the request's
            # terminator, and the Server takes both as one request with the same header.
            peer.out += b"b" * p["extra"] + b"\r\n"
            peer.finish()
            if peer.ending == "eof":
                time.sleep(p["hold"])
        elif kind == "trickle":
            cuts = [0] + [int(c * len(data)) for c in p["cuts"]] + [len(data)]
            for i in range(len(cuts) - 1):
                peer.send(data[cuts[i] : cuts[i + 1]])
                if i < len(p["gaps"]):
                    peer.pump(time.monotonic() + p["gaps"][i])
            peer.finish()
        elif kind == "noread":
            peer.send(data, read=False)
            peer.pump(time.monotonic() + p["hold"], read=False)
            peer.ending = peer.ending or "closed"
        elif kind == "reset":
            peer.send(data[: int(len(data) * p["fraction"])])
            peer.pump(time.monotonic() + p["wait"])
            peer.reset()
            peer.ending = peer.ending or "closed"
        elif kind == "silent":
            peer.finish()
        elif kind == "probe":
            probe(peer, data, linger_bound)
        elif kind == "stopinrecv":
            # The worker waits in this request's recv; the whole request arrives while the
            # process is stopped for longer than the wait had left.
            peer.pump(time.monotonic() + 0.4)
            stopper(lambda: peer.send(data))
            peer.finish()
    finally:
        peer.close()
    return peer


def probe(peer, data, bound):
    """A peer that lingers on purpose: bytes after its request, the whole reply and its end,
    then a byte every 0.25 s until the Server has closed the connection (the kernel answers a
    byte to a closed socket with a reset), or bound(end of stream) has passed. t_gone: when the
    close showed."""
    peer.send(data)
    # More while the callback holds the reply, so that some is unread when the reply goes and
    # the connection lingers. Each piece ends in CR LF: read together with the request, it would
    # otherwise hide the request's terminator.
    while peer.ending is None:
        peer.out += b"p\r\n"
        peer.pump(time.monotonic() + 0.1)
    peer.t_gone = None
    if peer.ending != "eof":
        return
    peer.ending = None
    while time.monotonic() < min(peer.deadline, bound(peer.t_eof)):
        try:
            peer.sock.send(b"p")
        except (ConnectionResetError, BrokenPipeError):
            peer.t_gone = time.monotonic()
            break
        except (BlockingIOError, InterruptedError):
            pass
        time.sleep(0.25)
    peer.ending = "eof"
