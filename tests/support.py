"""What the tests, their child interpreters and the example runner share: ports, raw peers on
loopback, descriptor counts, collectors for callbacks and a callback that takes its time.

Child interpreters find this module through child.child_env(). Nothing here loads threading at import: the exit scenarios'
children (test_exit.py) end without it, whose exit step would change what they test."""

import fcntl
import os
import socket
import struct
import termios
import time

import velotrax

LOOPBACK = "127.0.0.1"
GROUP = "239.255.255.247"
MULTICAST_PORT = 8080  # where every Listener takes its datagrams
# Under a sanitizer everything runs several times slower; waits scale with it.
SLOW = 4.0 if os.environ.get("VELOTRAX_SANITIZED") else 1.0
REQUEST = b"ping\r\n"


def free_port():
    """A loopback port the kernel just picked and released: free, though not reserved."""
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def descriptor_links(wanted):
    """{number: link} of this process's descriptors whose /proc link wanted(link) accepts."""
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue
        if wanted(link):
            found[int(name)] = link
    return found


def thread_ids():
    return set(os.listdir("/proc/self/task"))


def asleep_in_poll(tids, limit=10.0):
    """Whether one of the threads tids is asleep in poll, as an idle worker is, within limit
    seconds (bounded; False where the kernel does not tell a thread's wait)."""
    deadline = time.monotonic() + limit * SLOW
    while time.monotonic() < deadline:
        for tid in tids:
            try:
                with open(f"/proc/self/task/{tid}/wchan") as f:
                    if "poll" in f.read():
                        return True
            except OSError:
                pass
        time.sleep(0.005)
    return False


def wait_for(condition, limit=5.0):
    """Waits (bounded) until condition() holds; whether it does, after a last look."""
    deadline = time.monotonic() + limit * SLOW
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


def read_to_end(sock):
    """Everything the peer sends until it closes."""
    parts = []
    while chunk := sock.recv(65536):
        parts.append(chunk)
    return b"".join(parts)


def all_acknowledged(sock, limit=10.0):
    """Waits (bounded) until the other end has acknowledged every byte that sock sent; whether it
    has. The kernel's count of what is still unacknowledged (SIOCOUTQ) tells."""
    deadline = time.monotonic() + limit * SLOW
    while struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, bytes(4)))[0] != 0:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def server_ends_open(peers):
    """For each peer, whether this process holds a descriptor of the other end of its loopback
    connection: the server's socket, which stays open while the connection lingers. The kernel's
    table of TCP sockets names the socket; a closed one has no inode there, or none of ours. One
    look for all of them, so that each is judged at the same moment."""

    def hex_address(address):
        host, port = address
        return "%08X:%04X" % (struct.unpack("=I", socket.inet_aton(host))[0], port)

    ends = []
    for peer in peers:
        try:
            ends.append((hex_address(peer.getpeername()), hex_address(peer.getsockname())))
        except OSError:  # reset: nothing is left of the connection on either side
            ends.append(None)
    with open("/proc/self/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    inodes = {}
    for f in rows:
        if f[9] != "0":
            inodes.setdefault((f[1], f[2]), set()).add(f[9])
    ours = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            ours.add(os.readlink(f"/proc/self/fd/{name}")[8:-1])
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return [end is not None and bool(inodes.get(end, set()) & ours) for end in ends]


def server_end_open(peer):
    """server_ends_open for one peer."""
    return server_ends_open([peer])[0]


def lingers(peer, settle=0.05):
    """Whether the server keeps peer's connection lingering once the peer has read the reply to
    its end. The server decides right after the end went out: a connection it ends at once is
    closed within the moment left for it here; one that lingers stays open for seconds."""
    time.sleep(settle * SLOW)
    return server_end_open(peer)


def wait_until(condition, limit):
    """Polls condition (bounded by limit seconds); whether it became true."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def read_request(conn):
    """What a raw peer takes as one request: everything up to a final CR LF, or to the end."""
    request = b""
    while not request.endswith(b"\r\n") and (chunk := conn.recv(64)):
        request += chunk
    return request


def exchange(port, request=REQUEST, timeout=30.0, delay=0.0):
    """One request over a raw socket, sent delay seconds after the connect; the reply is what
    arrives before the server closes."""
    with socket.create_connection((LOOPBACK, port), timeout=timeout * SLOW) as sock:
        if delay:
            time.sleep(delay)
        sock.sendall(request)
        return read_to_end(sock)


def talk(port, request=REQUEST, delay=0.0):
    """exchange() as text, or the name of the error that ended it, for a server that may fail."""
    try:
        return exchange(port, request, timeout=10.0, delay=delay).decode()
    except OSError as error:
        return type(error).__name__


class Collector:
    """Thread-safe list for callbacks; tests wait on it with a bounded time."""

    def __init__(self):
        import threading  # here, not at the top: see the module's note

        self.items = []
        self._cond = threading.Condition()

    def __call__(self, item):
        with self._cond:
            self.items.append(item)
            self._cond.notify_all()

    def wait(self, count=1, timeout=10.0):
        """The items once there are at least count of them, or whatever came within timeout."""
        with self._cond:
            self._cond.wait_for(lambda: len(self.items) >= count, timeout * SLOW)
            return list(self.items)

    def settle(self, quiet=0.3):
        """The items once none has arrived for quiet seconds (bounded)."""
        deadline = time.monotonic() + 20 * SLOW
        with self._cond:
            seen = -1
            while len(self.items) != seen and time.monotonic() < deadline:
                seen = len(self.items)
                self._cond.wait(quiet * SLOW)
            return list(self.items)


class Slow:
    """A callback that sets entered as it begins, then holds its worker without the interpreter
    lock, like a slow query, until release is set or seconds pass; it replies b"late"."""

    def __init__(self, seconds):
        import threading  # here, not at the top: see the module's note

        self.seconds = seconds
        self.entered, self.release = threading.Event(), threading.Event()
        self.finished = []

    def __call__(self, text):
        self.entered.set()
        self.release.wait(self.seconds)
        self.finished.append(text)
        return bytearray(b"late")


class Holding:
    """A callback that answers reply to every request, but holds the reply to the text held until
    the test lets it go: it sets entered as it begins, then waits (bounded) for release."""

    def __init__(self, reply=b"ok", held="hold"):
        import threading  # here, not at the top: see the module's note

        self.reply, self.held = reply, held
        self.entered, self.release = threading.Event(), threading.Event()

    def __call__(self, text):
        if text == self.held:
            self.entered.set()
            self.release.wait(20 * SLOW)
            self.release.clear()
        return bytearray(self.reply)


def lingering_peer(port, holding):
    """A peer whose connection the server on port (answering through holding) keeps lingering: it
    sends one byte more while its reply is held, and the reply goes out only once the server's
    side has acknowledged that byte, so that it lies there unread when the server decides how to
    end the connection. The caller reads the reply and closes the peer."""
    peer = socket.create_connection((LOOPBACK, port), timeout=20 * SLOW)
    peer.sendall(holding.held.encode() + b"\r\n")
    assert holding.entered.wait(20 * SLOW)
    holding.entered.clear()
    peer.sendall(b"!")
    assert all_acknowledged(peer)
    holding.release.set()
    return peer


def start_busy(kind, callback):
    """A started "server" or "listener" whose callback is callback, and the socket that has just
    sent it a request ("slow"), so that its worker runs callback: the Server's peer, which reads
    the reply, or the Listener's datagram sender. The caller closes it."""
    if kind == "server":
        port = free_port()
        endpoint = velotrax.Server(LOOPBACK, port)
        endpoint.serverCallback = callback
        endpoint.start()
        peer = socket.create_connection((LOOPBACK, port), timeout=20 * SLOW)
        peer.sendall(b"slow\r\n")
    else:
        endpoint = velotrax.Listener([LOOPBACK])
        endpoint.listenCallback = callback
        endpoint.start()
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        peer.sendto(b"slow", (LOOPBACK, MULTICAST_PORT))
    return endpoint, peer
