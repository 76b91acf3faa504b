"""fork(): a child made while endpoints run, or from inside a callback. The child never acts on
the parent's workers: its copies of their descriptors are closed, and a worker that forked
inside a callback sends nothing and ends, leaving the exchange to the parent."""

import errno
import os
import threading

import pytest

from child import NO_LEAK_CHECK, in_child, into_a_small_pipe
from support import SLOW, free_port

# --- fork ----------------------------------------------------------------------------------------

FORK_SCENARIO = """
    port = free_port()
    server = velotrax.Server(LOOPBACK, port)
    server.serverCallback = lambda text: bytearray(b"re:" + text.encode())
    server.start()

    heard = []
    listener = velotrax.Listener([LOOPBACK])
    listener.listenCallback = heard.append
    listener.start()


    def hear(text, seconds):
        \"\"\"Sends text to the group until the listener has heard it (bounded).\"\"\"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(LOOPBACK))
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                sender.sendto(text.encode(), (GROUP, 8080))
                time.sleep(0.05)
                if text in heard:
                    return True
        return False


    # Transmissions in flight at the fork: some held by a peer that has not answered yet...
    sink = socket.create_server((LOOPBACK, 0), backlog=64)
    held = velotrax.Client(LOOPBACK, sink.getsockname()[1])
    held.timeout = 60
    held_outcomes = []
    held.clientCallback = lambda reply: held_outcomes.append(bytes(reply).decode())
    held.errorCallback = held_outcomes.append
    for _ in range(20):
        held.transmit(list(b"held\\r\\n"))

    # ...and chains of exchanges with the server, starting and ending threads as the fork comes.
    churning = threading.Event()
    churning.set()
    churned = []
    churn = velotrax.Client(LOOPBACK, port)


    def again(reply):
        churned.append(bytes(reply))
        if churning.is_set() and len(churned) < 5000:
            churn.transmit(list(b"churn\\r\\n"))


    churn.clientCallback = again
    churn.errorCallback = churned.append
    for _ in range(4):
        churn.transmit(list(b"churn\\r\\n"))
    time.sleep(0.3)

    readable, writable = os.pipe()
    pid = os.fork()
    if pid == 0:
        # One line per step, so that a step that hangs still leaves the ones before it.
        def tell(**values):
            os.write(writable, (json.dumps(values) + "\\n").encode())

        try:
            os.close(readable)
            began = time.monotonic()
            try:
                OPERATION
                tell(server_error=None)
            except Exception as error:
                tell(server_error=repr(error))
            tell(server_seconds=time.monotonic() - began)
            if "server" in globals():
                tell(server_running=server.running)

            began = time.monotonic()
            try:
                listener.stop()
                tell(listener_stop_error=None)
            except Exception as error:
                tell(listener_stop_error=repr(error))
            tell(listener_stop_seconds=time.monotonic() - began, listener_running=listener.running)
            try:
                listener.start()
                tell(listener_heard=hear("in the child", 5 * SLOW))
                listener.stop()
                tell(listener_restart_error=None)
            except Exception as error:
                tell(listener_restart_error=repr(error))

            replied = threading.Event()
            replies = []
            client = velotrax.Client(LOOPBACK, port)
            client.clientCallback = lambda reply: (replies.append(bytes(reply).decode()), replied.set())
            client.errorCallback = lambda text: (replies.append(text), replied.set())
            client.transmit(list(b"from the child\\r\\n"))
            replied.wait(10 * SLOW)
            tell(client=replies)
        except BaseException as error:
            tell(failure=repr(error))
        finally:
            os._exit(0)

    os.close(writable)
    deadline = time.monotonic() + 60 * SLOW
    while time.monotonic() < deadline:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            status = os.waitstatus_to_exitcode(status)
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        status = "hung"
    child = {}
    with os.fdopen(readable, "rb") as lines:
        for line in lines:
            child.update(json.loads(line))
    churning.clear()

    parent = {"child_status": status, "child": child, "server_running": server.running}
    try:
        with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
            peer.sendall(b"after the fork\\r\\n")
            parent["reply"] = read_to_end(peer).decode()
    except OSError as error:
        parent["reply"] = repr(error)
    parent["listener_running"] = listener.running
    parent["listener_heard"] = hear("in the parent", 5 * SLOW)

    sink.settimeout(10 * SLOW)
    for _ in range(20):
        conn, _ = sink.accept()
        with conn:
            conn.settimeout(10 * SLOW)
            read_request(conn)
            conn.sendall(b"answered")
    deadline = time.monotonic() + 10 * SLOW
    while len(held_outcomes) < 20 and time.monotonic() < deadline:
        time.sleep(0.02)
    parent["held"] = held_outcomes
    result(**parent)
"""


@pytest.mark.parametrize("operation", ["server.stop()", "del server"], ids=["stop", "drop"])
def test_forked_child_can_stop_the_parents_server(operation):
    got = in_child(FORK_SCENARIO.replace("OPERATION", operation), timeout=150)
    child = got["child"]
    assert got["child_status"] == 0, got
    assert "failure" not in child, child
    # In the child: the inherited endpoints stop at once and can start afresh.
    assert child["server_error"] is None, child
    assert child["server_seconds"] < 4 * SLOW, child
    if operation == "server.stop()":
        assert child["server_running"] is False, child
    assert child["listener_stop_error"] is None, child
    assert child["listener_stop_seconds"] < 4 * SLOW, child
    assert child["listener_running"] is False, child
    assert child["listener_restart_error"] is None, child
    assert child["listener_heard"] is True, child
    assert child["client"] == ["re:from the child"], child
    # In the parent: nothing the child did stopped its endpoints.
    assert got["server_running"] is True, got
    assert got["reply"] == "re:after the fork", got
    assert got["listener_running"] is True, got
    assert got["listener_heard"] is True, got
    assert got["held"] == ["answered"] * 20, got


# --- fork inside a callback ----------------------------------------------------------------------


SCENARIO = """
KIND = {kind!r}
forked = []

def fork_here(value):
    pid = os.fork()
    if pid == 0:
        return bytearray(b"<from child>")  # the child goes back into the worker
    forked.append(pid)
    time.sleep(0.2)  # room for the child to do whatever it would
    return bytearray(b"<from parent>")

def reap(pid):
    deadline = time.monotonic() + 10 * SLOW
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "still running"

out = {{}}
if KIND == "server":
    port = free_port()
    server = velotrax.Server(LOOPBACK, port)
    server.serverCallback = fork_here
    server.start()
    with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
        peer.sendall(b"fork\\r\\n")
        out["reply"] = read_to_end(peer).decode()
    out["child"] = reap(forked[0])
    server.serverCallback = lambda text: bytearray(b"parent again")
    with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
        peer.sendall(b"again\\r\\n")
        out["again"] = read_to_end(peer).decode()
    server.stop()
    with socket.socket() as probe:
        out["after_stop"] = os.strerror(probe.connect_ex((LOOPBACK, port)))
else:
    heard = []
    listener = velotrax.Listener([LOOPBACK])
    listener.listenCallback = lambda text: (heard.append(text), text == "fork" and fork_here(text))
    listener.start()
    sender = velotrax.Broadcaster([LOOPBACK])
    sender.enableLoopback(True)
    deadline = time.monotonic() + 10 * SLOW
    while not forked and time.monotonic() < deadline:
        sender.send("fork")
        time.sleep(0.1)
    out["child"] = reap(forked[0])
    deadline = time.monotonic() + 10 * SLOW
    while "after" not in heard and time.monotonic() < deadline:
        sender.send("after")
        time.sleep(0.1)
    out["heard_after"] = "after" in heard
    listener.stop()
result(**out)
"""


# ThreadSanitizer's runtime crashes when the only thread of a child forked from a thread other
# than the main one ends, for a plain threading.Thread just the same.
forked_from_a_thread = pytest.mark.skipif(
    os.environ.get("VELOTRAX_SANITIZED") == "thread", reason="ThreadSanitizer crashes as a thread's fork child ends"
)


@forked_from_a_thread
def test_fork_in_server_callback_leaves_the_exchange_to_the_parent():
    # The child process ends with its last thread, without the interpreter's finalization.
    got = in_child(SCENARIO.format(kind="server"), env=NO_LEAK_CHECK)
    assert got["reply"] == "<from parent>", got
    assert got["child"] == 0, got
    assert got["again"] == "parent again", got
    assert got["after_stop"] == os.strerror(errno.ECONNREFUSED), got


@forked_from_a_thread
def test_fork_in_listen_callback_leaves_the_group_to_the_parent():
    got = in_child(SCENARIO.format(kind="listener"), env=NO_LEAK_CHECK)
    assert got["child"] == 0, got
    assert got["heard_after"] is True, got


# --- what a child finds of the parent's state ---------------------------------------------------

STOPPED_OVER_A_HELD_OUTPUT_LOCK = """
import os, socket, sys, time, warnings, velotrax
from child import fill_stdout

warnings.filterwarnings("ignore", category=DeprecationWarning)  # the fork is on purpose

port = int(sys.argv[1])
server = velotrax.Server("127.0.0.1", port)
server.start()
# Standard output full to the byte: the worker's next report waits in its write.
fill_stdout()
peer = socket.create_connection(("127.0.0.1", port))
peer.sendall(b"partial")
peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, bytes([1, 0, 0, 0, 0, 0, 0, 0]))
peer.close()  # reset: a report without errorCallback, written while the pipe is full
time.sleep(0.5)
pid = os.fork()
if pid == 0:
    server.stop()  # writes its own line
    os.write(2, b"child stopped\\n")
    os._exit(0)
os.write(2, b"forked\\n")
_, status = os.waitpid(pid, 0)
server.stop()
os.write(2, b"child status %d\\n" % status)
"""


def test_a_child_forked_while_a_line_was_being_written_can_write_its_own():
    with into_a_small_pipe(STOPPED_OVER_A_HELD_OUTPUT_LOCK, free_port()) as child:
        assert child.stderr.readline() == b"forked\n"
        # Room in the pipe from now on: the parent's line goes out, then the child's.
        drained = threading.Thread(target=child.stdout.read)
        drained.start()
        try:
            assert child.wait(20 * SLOW) == 0
        finally:
            child.kill()
            drained.join()
        assert child.stderr.read().decode().splitlines() == ["child stopped", "child status 0"]


@forked_from_a_thread
def test_a_child_that_stops_its_server_inside_the_callback_closes_each_copy_once():
    # The child's stop closes its copy of the connection in flight; when the callback returns,
    # the worker must not close that number again, which the child has since used for a file.
    got = in_child(
        """
port = free_port()
server = velotrax.Server(LOOPBACK, port)
r, w = os.pipe()

def fork_and_stop(text):
    if os.fork() == 0:
        server.stop()
        files = [os.open("/dev/null", os.O_RDONLY) for _ in range(6)]
        threading.Timer(0.5, lambda: (
            os.write(w, json.dumps([f for f in files if fd_open(f)]).encode()), os._exit(0))).start()
        return bytearray(b"child")
    return bytearray(b"parent")

def fd_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False

server.serverCallback = fork_and_stop
server.start()
with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
    peer.sendall(b"go\\r\\n")
    reply = read_to_end(peer).decode()
os.close(w)
still_open = json.loads(os.read(r, 4096) or b"null")
server.stop()
result(reply=reply, still_open=still_open)
""",
        env=NO_LEAK_CHECK,
    )
    assert got["reply"] == "parent"
    assert got["still_open"] is not None and len(got["still_open"]) == 6, got


# --- a child that never touches the endpoints ---------------------------------------------------

IDLE_CHILD = """
def sockets():
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue
        if link.startswith("socket:"):
            found[int(name)] = link
    return found


port = free_port()
held, release = threading.Event(), threading.Event()


def serve(text):
    if text == "hold":
        held.set()
        release.wait(30 * SLOW)
    return bytearray(b"re:" + text.encode())


server = velotrax.Server(LOOPBACK, port)
server.serverCallback = serve
server.start()
listener = velotrax.Listener([LOOPBACK])
listener.start()
peer = None
if STATE != "idle":
    peer = socket.create_connection((LOOPBACK, port), timeout=10 * SLOW)
    peer.sendall(b"hold\\r\\n")
    held.wait(10 * SLOW)
if STATE == "lingering":
    peer.sendall(b"!")  # left unread: the connection lingers once the reply is out
    release.set()
    assert read_to_end(peer) == b"re:hold"
time.sleep(0.1)
ours = {fd: link for fd, link in sockets().items() if peer is None or fd != peer.fileno()}

readable, writable = os.pipe()
pid = os.fork()
if pid == 0:
    # Does other work, never touching the endpoints: what it still holds of the parent's.
    os.close(readable)
    kept = [fd for fd, link in sockets().items() if ours.get(fd) == link]
    os.write(writable, (json.dumps(kept) + "\\n").encode())
    os.close(writable)
    time.sleep(60 * SLOW)  # until the parent ends it
    os._exit(0)

os.close(writable)
with os.fdopen(readable, "rb") as line:
    kept = json.loads(line.readline())
out = {"ours": len(ours), "kept": kept}
try:
    if STATE == "in flight":
        release.set()
        out["reply"] = read_to_end(peer).decode()
    server.stop()
    listener.stop()
    with socket.socket() as probe:
        probe.settimeout(5 * SLOW)
        out["after_stop"] = os.strerror(probe.connect_ex((LOOPBACK, port)))
    try:
        server.start()
        out["restarted"] = talk(port, b"again\\r\\n")
        server.stop()
    except RuntimeError as error:
        out["restarted"] = str(error)
finally:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
result(**out)
"""


@pytest.mark.parametrize("state", ["idle", "in flight", "lingering"])
def test_an_idle_child_holds_none_of_the_parents_ports_or_connections(state):
    # A child that only does other work (multiprocessing's fork, a daemon's helper) lives on
    # while the parent stops and starts its Server again on the same port.
    got = in_child(f"STATE = {state!r}\n" + IDLE_CHILD, env=NO_LEAK_CHECK)
    assert got["ours"] >= 2 and got["kept"] == [], got
    assert got["after_stop"] == os.strerror(errno.ECONNREFUSED)
    assert got["restarted"] == "re:again"
    if state == "in flight":
        assert got["reply"] == "re:hold"


DAEMON_CHILD = """
port = free_port()
server = velotrax.Server(LOOPBACK, port)
server.serverCallback = lambda text: bytearray(b"x")
server.start()
listener = velotrax.Listener([LOOPBACK])
listener.start()
time.sleep(0.1)
readable, writable = os.pipe()
pid = os.fork()
if pid == 0:
    # A daemon's helper: every descriptor it does not know closed, then files of its own, which
    # take the freed numbers, then the inherited endpoints let go.
    os.closerange(3, writable)
    os.closerange(writable + 1, 4096)
    files = [open("/proc/self/status", "rb") for _ in range(8)]
    try:
        if ACTION == "stop":
            server.stop()
            listener.stop()
        else:
            del server, listener
            gc.collect()
        failure = None
    except Exception as error:
        failure = repr(error)
    lost = []
    for each in files:
        try:
            if not os.readlink(f"/proc/self/fd/{each.fileno()}").endswith("/status"):
                lost.append(each.fileno())
        except OSError:
            lost.append(each.fileno())
    os.write(writable, json.dumps({"lost": lost, "failure": failure}).encode())
    os._exit(0)
os.close(writable)
got = json.loads(os.fdopen(readable).read())
os.waitpid(pid, 0)
server.stop()
listener.stop()
result(**got)
"""


@pytest.mark.parametrize("action", ["stop", "drop"])
def test_a_child_that_closed_every_descriptor_keeps_the_files_it_opened_since(action):
    got = in_child(f"ACTION = {action!r}\n" + DAEMON_CHILD, env=NO_LEAK_CHECK)
    assert got == {"lost": [], "failure": None}


LIMIT_BELOW_OURS = """
def ours_now():
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue
        if link.startswith("socket:") or "eventfd" in link:
            found[int(name)] = link
    return found


port = free_port()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
fillers = [os.open("/dev/null", os.O_RDONLY) for _ in range(FILLERS)]
server = velotrax.Server(LOOPBACK, port)
server.serverCallback = lambda text: bytearray(b"re:" + text.encode())
server.start()
time.sleep(0.1)
ours = ours_now()
for fd in fillers[:ROOM]:
    os.close(fd)
# The child is made with velotrax's numbers at or past its soft limit, so nothing can be put
# over them there.
resource.setrlimit(resource.RLIMIT_NOFILE, (min(ours), hard))
readable, writable = os.pipe()
pid = os.fork()
if pid == 0:
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    out = {"kept": [fd for fd, link in ours_now().items() if ours.get(fd) == link]}
    # Its own Server takes the freed numbers; letting go of the inherited one leaves it alone.
    fresh_port = free_port()
    fresh = velotrax.Server(LOOPBACK, fresh_port)
    fresh.serverCallback = lambda text: bytearray(b"fresh")
    fresh.start()
    del server
    gc.collect()
    out["fresh"] = talk(fresh_port, b"a\\r\\n")
    fresh.stop()
    os.write(writable, json.dumps(out).encode())
    os._exit(0)
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
os.close(writable)
got = json.loads(os.fdopen(readable).read() or "{}")
os.waitpid(pid, 0)
server.stop()
with socket.socket() as probe:
    probe.settimeout(5 * SLOW)
    got["after_stop"] = os.strerror(probe.connect_ex((LOOPBACK, port)))
result(**got)
"""


# room: numbers freed below the limit; the pipe to the parent takes two of them.
@pytest.mark.parametrize("room", [10, 2], ids=["room-for-a-placeholder", "no-room-left"])
def test_a_child_made_under_a_lowered_descriptor_limit_holds_no_copy(room):
    got = in_child(f"FILLERS = 40\nROOM = {room}\n" + LIMIT_BELOW_OURS, env=NO_LEAK_CHECK)
    assert got == {"kept": [], "fresh": "fresh", "after_stop": os.strerror(errno.ECONNREFUSED)}
