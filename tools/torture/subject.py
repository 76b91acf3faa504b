"""The process under test of the torture run: several Servers, Clients, a Listener and a
Broadcaster in one interpreter, driven by one command at a time from the driver over a Unix
socket. It decides nothing by chance: every choice comes in the commands. What happens here
(reports, transmission outcomes, endpoint states, forked children) goes back to the driver as
JSON lines, each stamped with time.monotonic(), which both processes share.

It writes nothing to standard output, which belongs to velotrax's own lines. It opens no TCP or
UDP socket and no eventfd of its own, so that every such descriptor in this process, or in a
child forked from it, is velotrax's."""

import collections
import ctypes
import faulthandler
import fcntl
import functools
import gc
import json
import os
import resource
import signal
import socket
import sys
import threading
import time
import warnings
import weakref

# The run forks a process that has threads on purpose.
warnings.filterwarnings("ignore", category=DeprecationWarning)

import _interpreters  # noqa: E402
from concurrent import interpreters  # noqa: E402

import velotrax  # noqa: E402

LOOPBACK = "127.0.0.1"
PID = os.getpid()
LIBC = ctypes.CDLL(None)


class Refused(Exception):
    """What a serverCallback told to fail raises."""


class Events:
    """Sends events to the driver from any thread without blocking a callback on the socket: a
    queue drained by one sender thread. Memory may run short under a cut RLIMIT_AS; an event is
    then retried rather than lost, since the driver counts on every outcome."""

    def __init__(self, sock):
        self.sock = sock
        self.queue = collections.deque()
        self.ready = threading.Condition()
        self.thread = threading.Thread(target=self._send, name="events", daemon=True)
        self.thread.start()

    def emit(self, event, **fields):
        for _ in range(400):
            try:
                fields["ev"] = event
                fields["t"] = time.monotonic()
                line = (json.dumps(fields) + "\n").encode()
                with self.ready:
                    self.queue.append(line)
                    self.ready.notify()
                return
            except MemoryError:
                time.sleep(0.01)

    def _send(self):
        while True:
            try:
                with self.ready:
                    while not self.queue:
                        self.ready.wait()
                    batch = b"".join(self.queue)
                    self.queue.clear()
                self.sock.sendall(batch)
            except MemoryError:
                time.sleep(0.01)
            except OSError:
                return  # the driver went away


def retrying(function):
    """A callback that must report its outcome even while memory is cut short."""

    @functools.wraps(function)
    def wrapper(*args):
        for _ in range(300):
            try:
                return function(*args)
            except MemoryError:
                time.sleep(0.01)
        return None

    return wrapper


class Subject:
    def __init__(self, sock, config):
        self.events = Events(sock)
        self.ports = config["ports"]  # one per Server slot
        self.error_modes = config["error_modes"]  # per slot: forward, raise, none
        self.faults = config["faults"]  # where each forked child's fault handler writes
        self.servers = [None] * len(self.ports)
        # Slots whose Server was dropped since it last started: its worker may still be ending
        # the exchange in flight (the drop could not wait for it) and hold the port meanwhile.
        self.dropped = set()
        self.listener = None
        self.broadcaster = None
        self.clients = [velotrax.Client(LOOPBACK, self.ports[0]) for _ in range(3)]
        self.saved_std = {}  # closed standard descriptor -> its copy above 2
        self.wanted_back = set()  # closed ones to reopen as soon as their number is free
        self.limits = {}  # cut resource -> the limits it had
        self.children = {}
        # Held while a subinterpreter exists: CPython cannot fork while another thread is in
        # one (the child crashes or hangs clearing that interpreter), and callbacks fork.
        self.no_fork = threading.Lock()
        self.callback_ids = 0
        self.signals = collections.Counter()
        self.unraisable = 0
        sys.unraisablehook = self._unraisable
        for number in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGCHLD):
            signal.signal(number, self._count_signal)

    def _count_signal(self, number, frame):
        self.signals[signal.Signals(number).name] += 1

    def _unraisable(self, info):
        self.unraisable += 1
        self.events.emit("unraisable", type=info.exc_type.__name__, text=str(info.exc_value)[:300], where=str(info.object))

    # --- Servers ---------------------------------------------------------------------------

    def make_server(self, k):
        server = velotrax.Server(LOOPBACK, self.ports[k])
        server.serverCallback = functools.partial(self.serve, k)
        mode = self.error_modes[k]
        if mode != "none":
            server.errorCallback = functools.partial(self.server_report, k, mode == "raise")
        return server

    @retrying
    def server_report(self, k, then_raise, text):
        self.events.emit("report", src=f"S{k}", text=text)
        if then_raise:
            raise Refused("errorCallback raises after taking its report")

    def serve(self, k, text):
        head = text.partition(" ~")[0].split()
        if len(head) < 5 or head[0] != "R":
            raise Refused(f"unreadable request {text[:80]!r}")
        _, rid, mode, size, arg = head[:5]
        size, arg = int(size), float(arg)
        if mode == "slow":
            time.sleep(arg)
        elif mode == "raise":
            raise Refused(f"request {rid} told to fail")
        elif mode == "odd":
            return [b"bytes", "str", None, [256], 1.5][int(arg) % 5]
        elif mode == "drop":
            # The last reference goes on this server's own worker, inside its callback.
            self.events.emit("down", k=k, why="dropped by its own callback")
            self.dropped.add(k)
            self.servers[k] = None
        elif mode == "stopself":
            self.events.emit("down", k=k, why="stopped by its own callback")
            self.servers[k].stop()  # waits for itself: raises at its bound
        elif mode == "transmit":
            self.transmit_from_callback(rid, int(arg))
        elif mode == "fork":
            with self.no_fork:
                child = os.fork()
            if child == 0:
                self.child_faults()
                # The child's copy of the worker must send nothing; this reply would show it.
                return bytearray(f"{os.getpid()} {rid} FROM-A-FORKED-CHILD\n".encode())
            self.children[child] = "callback"
            self.events.emit("child", pid=child, kind="callback", life=0)
        return reply_for(rid, size)

    def transmit_from_callback(self, rid, k):
        self.callback_ids += 1
        tid = f"cb{self.callback_ids}"
        client = velotrax.Client(LOOPBACK, self.ports[k])
        client.timeout = 5
        self.arm(client, tid, "ok", "both")
        request = request_for(tid, "ok", 64, 0)
        self.events.emit("tx", id=tid, port=self.ports[k], expect="ok", timeout=5, callbacks="both")
        try:
            client.transmit(request)
        except (RuntimeError, MemoryError) as error:
            self.events.emit("tx_raised", id=tid, text=f"{type(error).__name__}: {error}")

    # --- Clients ---------------------------------------------------------------------------

    def arm(self, client, tid, expect, callbacks):
        """Callbacks bound to this transmission: transmit takes a copy of them."""
        client.clientCallback = functools.partial(self.on_reply, tid, expect) if callbacks in ("both", "reply", "raise") else None
        client.errorCallback = functools.partial(self.on_error, tid, callbacks == "raise") if callbacks in ("both", "raise") else None

    @retrying
    def on_reply(self, tid, expect, reply):
        data = bytes(reply)
        self.events.emit("tx_reply", id=tid, size=len(data), verdict=judge_reply(data, tid, expect), head=data[:80].decode("latin-1"))

    @retrying
    def on_error(self, tid, then_raise, text):
        self.events.emit("tx_error", id=tid, text=text)
        if then_raise:
            raise Refused("errorCallback raises after taking its report")

    def cmd_tx(self, c):
        client = self.clients[c["client"]]
        client.setEndpoint(LOOPBACK, c["port"])
        client.timeout = c["timeout"]
        self.arm(client, c["id"], c["expect"], c["callbacks"])
        try:
            client.transmit(request_for(c["id"], c["mode"], c["size"], c["arg"], c.get("filler", 0)))
        except (RuntimeError, MemoryError) as error:
            return {"raised": f"{type(error).__name__}: {error}"}
        return {}

    # --- commands --------------------------------------------------------------------------

    def cmd_start(self, c):
        k = c["k"]
        if self.servers[k] is None:
            self.servers[k] = self.make_server(k)
        elif self.servers[k].running:
            return {"errors": [], "running": True}  # started again already, after its own callback
        errors = []
        # Counted in tries, not seconds: the process may be stopped meanwhile.
        tries = 300
        for attempt in range(tries):
            try:
                self.servers[k].start()
                break
            except RuntimeError as error:
                errors.append(str(error))
                # A worker that a timed-out stop left still ends its exchange, and so does one
                # whose Server was dropped (by its own callback, or past the drop's bound): its
                # port is free once it has. Any other failure is the answer.
                waits = "already running" in str(error) or ("Address already in use" in str(error) and k in self.dropped)
                if not waits or attempt == tries - 1:
                    return {"failed": str(error), "errors": errors[-3:]}
                time.sleep(0.1)
        self.dropped.discard(k)
        self.events.emit("up", k=k)
        return {"errors": errors}

    def cmd_stop(self, c):
        k = c["k"]
        server = self.servers[k]
        if server is None:
            return {"absent": True}
        self.events.emit("down", k=k, why="stop")
        errors = []
        for _ in range(3):
            try:
                server.stop()
                return {"stopped": True, "errors": errors}
            except RuntimeError as error:
                errors.append(str(error))  # a callback outlived the bound
        return {"stopped": False, "errors": errors}

    def cmd_drop(self, c):
        k = c["k"]
        if self.servers[k] is None:
            return {"absent": True}
        self.events.emit("down", k=k, why="drop")
        began = time.monotonic()
        alive = weakref.ref(self.servers[k])
        self.servers[k] = None
        # Still referenced (by its own callback, say, which is stopping it): not ended yet.
        return self.ended(k, alive() is None and time.monotonic() - began < 9.5)

    def ended(self, k, stopped):
        """The answer to a drop or a collection: whether it ended the worker within its bound."""
        if not stopped:
            self.dropped.add(k)
        return {"stopped": stopped}

    def cmd_cycle(self, c):
        """The Server held only by a cycle through its own callback, collected."""
        k = c["k"]
        if self.servers[k] is None:
            return {"absent": True}
        self.events.emit("down", k=k, why="collected in a cycle")

        class Owner:
            def __init__(owner, server):
                owner.server = server
                server.serverCallback = owner.handle

            def handle(owner, text):
                return self.serve(k, text)

        Owner(self.servers[k])
        alive = weakref.ref(self.servers[k])
        self.servers[k] = None
        began = time.monotonic()
        gc.collect()
        return self.ended(k, alive() is None and time.monotonic() - began < 9.5)

    def cmd_listener(self, c):
        action = c["do"]
        if action == "start":
            if self.listener is None:
                self.listener = velotrax.Listener([LOOPBACK])
                self.listener.listenCallback = self.heard
                self.listener.errorCallback = self.listener_report
            try:
                self.listener.start()
            except RuntimeError as error:
                return {"failed": str(error)}
        elif action == "stop" and self.listener is not None:
            try:
                self.listener.stop()
            except RuntimeError as error:
                return {"failed": str(error)}
        elif action == "drop":
            self.listener = None
        return {}

    @retrying
    def heard(self, text):
        self.events.emit("heard", text=text)
        if text.endswith("raise"):
            raise Refused(f"listenCallback refuses {text}")

    @retrying
    def listener_report(self, text):
        self.events.emit("report", src="L", text=text)

    @retrying
    def broadcaster_report(self, text):
        self.events.emit("report", src="B", text=text)

    def cmd_broadcast(self, c):
        if self.broadcaster is None or c.get("fresh"):
            self.broadcaster = velotrax.Broadcaster([LOOPBACK])
            self.broadcaster.enableLoopback(True)
            self.broadcaster.errorCallback = self.broadcaster_report
        self.broadcaster.send(c["text"])
        return {}

    def cmd_fork(self, c):
        kind, life = c["kind"], c["life"]
        child = os.fork()
        if child == 0:
            self.child_faults()
            os._exit(self.child(kind, life))
        self.children[child] = kind
        self.events.emit("child", pid=child, kind=kind, life=life, cut=sorted(self.limits))
        return {"pid": child}

    def child_faults(self):
        """In a forked child: a fatal signal leaves its Python and C stacks in a file of its
        own, which the driver shows when the child fails."""
        if self.faults is None:
            return
        try:
            faults = open(os.path.join(self.faults, f"child-{os.getpid()}"), "w")
            faulthandler.enable(file=faults, all_threads=True, c_stack=True)
        except (OSError, MemoryError):
            pass  # under a cut limit: no stacks then

    def child(self, kind, life):
        """A forked child's life; its exit status tells the driver what went wrong."""
        try:
            if kind == "exec":
                os.execv(sys.executable, [sys.executable, "-c", f"import time; time.sleep({life})"])
            if kind == "stopcopies":
                began = time.monotonic()
                endpoints = [s for s in self.servers if s is not None] + [self.listener] * (self.listener is not None)
                if any(e.running for e in endpoints):
                    return 5  # a child's copy must read not running
                endpoint = None
                for endpoint in endpoints:
                    endpoint.stop()
                self.servers = [None] * len(self.servers)
                self.listener = None
                del endpoints, endpoint  # the fresh endpoints the stops made, with their wake counters
                # A Listener's stop sleeps one step of 500 ms; nothing waits for the parent.
                if time.monotonic() - began > 3:
                    return 3
            if kind in ("idle", "stopcopies"):
                time.sleep(life)
            return 0
        except BaseException:
            return 4

    def reap(self):
        while self.children:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            kind = self.children.pop(pid, "?")
            self.events.emit("child_exit", pid=pid, kind=kind, status=os.waitstatus_to_exitcode(status))

    def cmd_itimer(self, c):
        signal.setitimer(signal.ITIMER_REAL, c["interval"], c["interval"])
        return {}

    def cmd_storm(self, c):
        """Signals at this process's own threads from inside, as a program's helper would."""
        tids = [int(t) for t in os.listdir("/proc/self/task")]
        sent = 0
        for i in range(c["count"]):
            tid = tids[(i * 7919 + c["salt"]) % len(tids)]
            sent += LIBC.syscall(TGKILL, PID, tid, signal.SIGUSR1) == 0
        return {"sent": sent}

    def cmd_cut(self, c):
        what = c["what"]
        which = resource.RLIMIT_NOFILE if what == "nofile" else resource.RLIMIT_AS
        if c["do"] == "on":
            if what in self.limits:
                return {}
            soft, hard = resource.getrlimit(which)
            self.limits[what] = (soft, hard)
            if what == "nofile":
                resource.setrlimit(which, (len(os.listdir("/proc/self/fd")) + c["margin"], hard))
            else:
                resource.setrlimit(which, (vm_size() + c["margin"] * 1024 * 1024, hard))
        elif what in self.limits:
            resource.setrlimit(which, self.limits.pop(what))
        return {}

    def cmd_std(self, c):
        fd = c["fd"]
        if c["do"] == "close":
            if fd in self.saved_std:
                return {}
            self.saved_std[fd] = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)
            os.close(fd)
            return {}
        self.wanted_back.add(fd)
        self.reopen()
        return {}

    def reopen(self):
        """Puts each closed standard descriptor back once its number is free: one taken
        meanwhile keeps its holder, and a later pass tries again."""
        for fd in sorted(self.wanted_back):
            try:
                os.readlink(f"/proc/self/fd/{fd}")
                continue
            except FileNotFoundError:
                pass
            saved = self.saved_std.pop(fd)
            os.dup2(saved, fd)
            os.close(saved)
            self.wanted_back.discard(fd)
            self.events.emit("std_reopened", fd=fd)

    def cmd_stdout_blocking(self, c):
        if 1 not in self.saved_std:  # a closed one's number may be another's now
            os.set_blocking(1, c["blocking"])
        return {}

    def cmd_subinterp(self, c):
        # A refused import leaves what CPython set up for the subinterpreter, which
        # LeakSanitizer counts: under ASan the subinterpreter only exists beside the endpoints.
        code = "import velotrax" if c["import"] else "import sys"
        with self.no_fork:
            return {"outcome": self.subinterp(c["kind"], code)}

    def subinterp(self, kind, code):
        outcome = ""
        if kind == "legacy":
            interp = _interpreters.create("legacy")
            try:
                failure = _interpreters.exec(interp, code)
                outcome = failure.formatted if failure else "imported"
            finally:
                _interpreters.destroy(interp)
        else:
            interp = interpreters.create()
            try:
                interp.exec(code)
                outcome = "imported"
            except interpreters.ExecutionFailed as failure:
                outcome = f"{failure.excinfo.type.__name__}: {failure.excinfo.msg}"
            finally:
                interp.close()
        return outcome

    def cmd_gc(self, c):
        gc.collect()
        return {}

    def cmd_finish(self, c):
        """The end of the run: every limit, timer and descriptor back, every endpoint gone."""
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        for what in list(self.limits):
            self.cmd_cut({"what": what, "do": "off"})
        for k in range(len(self.servers)):
            if self.servers[k] is not None:
                self.cmd_stop({"k": k})
                self.servers[k] = None
        if self.listener is not None:
            try:
                self.listener.stop()
            except RuntimeError:
                pass
        self.listener = self.broadcaster = None
        self.clients = []
        self.wanted_back.update(self.saved_std)
        deadline = time.monotonic() + 10
        while self.saved_std and time.monotonic() < deadline:
            self.reopen()
            time.sleep(0.05)
        if 1 not in self.saved_std:
            os.set_blocking(1, True)
        gc.collect()
        LIBC.malloc_trim(0)
        return {"signals": dict(self.signals), "unraisable": self.unraisable, "std_left": sorted(self.saved_std),
                "malloc": mallinfo()}

    def run(self, lines):
        for line in lines:
            c = json.loads(line)
            self.reap()
            if c["c"] == "exit":
                return
            try:
                answer = getattr(self, "cmd_" + c["c"])(c)
            except Exception as error:  # noqa: BLE001 - every failure goes back to the driver
                answer = {"exception": f"{type(error).__name__}: {error}"}
            self.events.emit("ack", n=c["n"], **answer)
            self.reap()
            if self.wanted_back:
                self.reopen()


TGKILL = {"x86_64": 234, "aarch64": 131}[os.uname().machine]
PR_SET_PDEATHSIG = 1


def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def mallinfo():
    """What malloc holds, in MiB: mapped by the heaps, in large mappings, in use, free."""
    LIBC.mallinfo2.restype = MallInfo2
    info = LIBC.mallinfo2()
    mib = 1024 * 1024
    return {"heaps": round(info.arena / mib, 1), "mapped": round(info.hblkhd / mib, 1),
            "in use": round(info.uordblks / mib, 1), "free": round(info.fordblks / mib, 1)}


def request_for(rid, mode, size, arg, filler=0):
    return list(f"R {rid} {mode} {size} {arg} ~".encode() + b"a" * filler + b"\r\n")


def reply_for(rid, size):
    """What a Server answers: who answered, then size zero bytes, then an end mark."""
    header = f"{os.getpid()} {rid}\n".encode()
    trailer = f"\n{rid} end\n".encode()
    reply = bytearray(len(header) + size + len(trailer))
    reply[: len(header)] = header
    reply[len(reply) - len(trailer) :] = trailer
    return reply


def judge_reply(data, rid, expect):
    if expect == "ok":
        header = f"{PID} {rid}\n".encode()
        trailer = f"\n{rid} end\n".encode()
        if not (data.startswith(header) and data.endswith(trailer)):
            return "wrong"
        body = data[len(header) : len(data) - len(trailer)]
        return "ok" if body.count(0) == len(body) else "wrong"
    if expect == "hello":
        return "ok" if data == b"hello" else "wrong"
    if expect == "empty":
        return "ok" if not data else "wrong"
    return "ok"


def lines_of(sock):
    buffered = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except InterruptedError:
            continue
        if not chunk:
            return
        buffered += chunk
        *complete, buffered = buffered.split(b"\n")
        yield from complete


def main():
    path, config = sys.argv[1], json.loads(sys.argv[2])
    # In a session of its own, it must not outlive the driver.
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() == 1:
        return
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    subject = Subject(sock, config)
    subject.events.emit("ready", pid=PID)
    subject.run(lines_of(sock))
    subject.events.emit("bye")
    time.sleep(0.2)  # the sender thread's last lines


if __name__ == "__main__":
    main()
