"""A seeded torture run of velotrax: every kind of peer, endpoint action and process event at
once against one process under test (subject.py), with an oracle that checks every exchange
against what docs/api.md and docs/reliability.md promise.

    driver.py [--seconds N] [--seed S|date] [--skip KIND|mode.NAME,...] [--keep-going] [--print-schedule]

The same seed replays the same schedule of actions and choices (schedule.py); timing may
differ. On a violation the run prints the seed, the invariant broken with what was seen, and
the last 200 entries of its history, and exits 1. Traffic goes to 127.0.0.1 only; every loop and
wait is bounded; the run ends by itself."""

import argparse
import collections
import concurrent.futures
import ctypes
import datetime
import errno
import fcntl
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import oracle  # noqa: E402
import peers  # noqa: E402
import proc  # noqa: E402
import schedule  # noqa: E402
from oracle import Violation  # noqa: E402

LOOPBACK = "127.0.0.1"
MULTICAST_PORT = 8080
HERE = os.path.dirname(os.path.abspath(__file__))
LIBC = ctypes.CDLL(None, use_errno=True)
TGKILL = {"x86_64": 234, "aarch64": 131}[os.uname().machine]

# Peers that behave: they send a whole request, read the whole reply and close only then.
WELL_BEHAVED = {"polite", "halfclose", "after", "trickle", "probe", "stopinrecv", "badutf8", "silent"}
# Bounds the run holds the module to; each is documented, plus slack for a loaded machine
# (multiplied under a sanitizer), plus whatever time the process under test spent stopped.
EOF_AFTER_REPLY = 2.5  # the end of the stream follows the reply "at once"
LINGER_BOUND = 5.0  # a lingering connection is closed after 5 s
LINGER_SLACK = 2.5
# The worker looks at the lingering bound between exchanges, so the exchange in flight when it
# passes delays the close by up to its own length: the longest the run makes is a trickled
# request (up to 4.2 s of pauses) whose callback takes 6 s.
LONGEST_EXCHANGE = 11.0
PEER_DEADLINE = 90.0  # no peer waits longer than this for anything
COMMAND_BOUND = 40.0  # the longest a command may take (a stop retried after its 5 s bound...)
END_BOUNDS = {"fds": 2, "threads": 0, "rss_mib": 64, "exit_s": 20}
STDERR_MARKS = ["AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:", "Fatal Python error",
                "terminate called", "Segmentation fault", "Traceback (most recent call last)"]


def plain_requests(actions, modes):
    """Requests asking a callback for one of modes ask for a plain reply instead; every other
    choice stays as drawn."""
    for a in actions:
        for request in a.get("peers", [a]):
            if request.get("mode") in modes:
                request["mode"] = "ok"


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


class Run:
    def __init__(self, args):
        self.args = args
        self.slow = 3.0 if args.sanitized else 1.0
        self.seed = args.seed
        if args.sanitized == "thread":
            # ThreadSanitizer's runtime cannot go on in a child forked from a thread other than
            # the main one: it crashes as that child's only thread ends.
            args.skip.add("mode.fork")
        self.actions = [a for a in schedule.make_schedule(args.seed, args.seconds, args.seconds >= 600)
                        if a["a"] not in args.skip and not (a["a"] == "peer" and a["kind"] in args.skip)]
        plain_requests(self.actions, {s.removeprefix("mode.") for s in args.skip if s.startswith("mode.")})
        if args.sanitized == "address":
            # RLIMIT_AS cannot be cut under ASan, whose shadow memory takes terabytes of it.
            self.actions = [a for a in self.actions if not (a["a"] == "cut" and a["what"] == "as")]
        self.start = time.monotonic()
        # When the Servers reported a receive time-out: past a full listen backlog a peer's
        # request may come only with the kernel's retransmission, after the 3 s wait.
        self.receive_timeouts = []
        self.history = oracle.History(self.start, log=open(args.log, "w", buffering=1) if args.log else None)
        self.windows = oracle.Windows()
        self.counts = collections.Counter()
        self.violations = []
        self.failed = threading.Event()
        self.lock = threading.Lock()
        self.ports = [free_port() for _ in range(schedule.SLOTS)]
        self.names = proc.Names({p: f"S{k}" for k, p in enumerate(self.ports)}, MULTICAST_PORT)
        self.dead_port = free_port()
        self.transmits = {}  # id -> what was asked and what came
        self.sent_datagrams = set()
        self.children = {}  # pid -> kind, life, forked at
        self.pending_acks = {}
        self.command_number = 0
        self.std_closed = {}  # fd -> [inode seen, first seen]
        self.stop_lock = threading.Lock()
        self.stdout_paused_until = 0.0
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=96)
        self.peer_futures = []
        self.commands = collections.deque()
        self.commands_ready = threading.Condition()
        self.idle_commands = threading.Event()
        self.final = {}
        self.exiting = True
        self.finished = False
        self.events_until = 0.0  # the time of the latest event taken

    # --- reporting -------------------------------------------------------------------------

    def t(self, when=None):
        return (time.monotonic() if when is None else when) - self.start

    def log(self, text, when=None):
        self.history.add(text, when)

    def violate(self, invariant, details):
        with self.lock:
            if any(v.invariant == invariant for v in self.violations):
                return
            violation = Violation(invariant, details)
            violation.at = self.t()
            violation.history = self.history.lines()
            self.violations.append(violation)
        self.log(f"VIOLATION: {invariant}")
        if not self.args.keep_going or self.subject.poll() is not None:
            self.failed.set()

    def print_violation(self, v):
        print(f"\ntorture: VIOLATION at {v.at:.2f} s of the run (seed {self.seed})", flush=True)
        print(f"invariant broken: {v.invariant}")
        for line in v.details.splitlines():
            print(f"  {line}")
        print(f"replay: tools/devenv torture --seed {self.seed} --seconds {self.args.seconds}"
              + (f" --skip {','.join(sorted(self.args.skip))}" if self.args.skip else ""))
        print(f"the last {len(v.history)} entries of the run's history (seconds since the start):")
        for line in v.history:
            print(f"  {line}")

    def context(self, begin, end, k=None):
        """The windows around [begin, end], for a violation's details."""
        parts = [f"process stopped: {self.windows.describe('stopped', begin, end, self.start)}"]
        if k is not None:
            parts.append(f"S{k} down: {self.windows.describe(f'S{k}', begin, end, self.start)}")
        parts.append(f"memory cut: {self.windows.describe('as', begin, end, self.start)}")
        parts.append(f"listen backlog overflowing: {self.windows.describe('overflow', begin, end, self.start)}")
        parts.append(f"descriptors cut: {self.windows.describe('nofile', begin, end, self.start)}")
        for fd in (0, 1, 2):
            parts.append(f"fd {fd} closed: {self.windows.describe(f'fd{fd}', begin, end, self.start)}")
        return "; ".join(parts)

    # --- the process under test ------------------------------------------------------------

    def launch(self):
        # In the tree (build-torture/, ignored), where the host sees it at the same path too.
        kept = os.path.join(HERE, "..", "..", "build-torture")
        os.makedirs(kept, exist_ok=True)
        self.tmp = tempfile.mkdtemp(prefix="torture-", dir=os.path.realpath(kept))
        path = os.path.join(self.tmp, "control")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(1)
        listener.settimeout(60 * self.slow)
        # A forked child's fault handler writes its stacks to a file; not under a sanitizer, which
        # reports on standard error itself, and whose runtime (ASan) cannot end a thread on
        # whose signal stack the fault handler has put its own.
        config = {"ports": self.ports, "error_modes": ["forward", "none", "raise", "none"],
                  "faults": None if self.args.sanitized else self.tmp}
        env = dict(os.environ)
        if self.args.module:
            env["PYTHONPATH"] = os.path.abspath(self.args.module)
        for item in self.args.subject_env:
            key, _, value = item.partition("=")
            env[key] = value
        self.stderr_path = os.path.join(self.tmp, "stderr")
        self.stderr = open(self.stderr_path, "wb")
        self.subject = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "subject.py"), path, json.dumps(config)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.stderr, env=env,
            # A session of its own: the run stops it with SIGSTOP, and a stopped process in a
            # group that becomes orphaned (the shell that started the run exits: a background
            # job, nohup, cron) would get SIGHUP from the kernel.
            start_new_session=True)
        self.pid = self.subject.pid
        # A slow pipe: one page, read late now and then.
        fcntl.fcntl(self.subject.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        try:
            self.control, _ = listener.accept()
        except TimeoutError:
            raise SystemExit("torture: the process under test did not connect:\n" + self.stderr_tail()) from None
        listener.close()
        self.ready = threading.Event()
        threading.Thread(target=self.read_events, daemon=True).start()
        threading.Thread(target=self.read_stdout, daemon=True).start()
        if not self.ready.wait(60 * self.slow):
            raise SystemExit("torture: the process under test did not start:\n" + self.stderr_tail())
        self.baseline = self.measure()
        self.log(f"process under test {self.pid} ready: {self.baseline}")
        threading.Thread(target=self.dispatch, daemon=True).start()
        threading.Thread(target=self.monitor, daemon=True).start()
        for k in range(schedule.SLOTS):
            self.windows.begin(f"S{k}", time.monotonic())  # until its first start
            self.command({"c": "start", "k": k})
        self.command({"c": "listener", "do": "start"})
        self.responders()
        self.wait_commands(60 * self.slow)
        self.start = self.history.start = time.monotonic()  # the schedule's time 0

    def measure(self):
        st = proc.status(self.pid) or {}
        return {"fds": len(proc.descriptors(self.pid)), "threads": st.get("threads"), "rss_kb": st.get("rss_kb")}

    def stderr_tail(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read()[-3000:].decode(errors="replace")

    def responders(self):
        """Peers for the Clients: one answers "hello" and closes, one takes the request and
        says nothing for 8 s."""
        self.hello = socket.create_server((LOOPBACK, 0), backlog=64)
        self.silent = socket.create_server((LOOPBACK, 0), backlog=64)
        self.names.server_ports.setdefault(self.hello.getsockname()[1], "hello responder")

        def serve(sock, answer):
            sock.settimeout(0.5)
            while not self.finished:
                try:
                    conn, _ = sock.accept()
                except (TimeoutError, OSError):
                    continue
                self.pool.submit(respond, conn, answer)

        def respond(conn, answer):
            with conn:
                conn.settimeout(2)
                try:
                    conn.recv(65536)
                    if answer:
                        conn.sendall(b"hello")
                    else:
                        time.sleep(8)
                except OSError:
                    pass

        self.finished = False
        threading.Thread(target=serve, args=(self.hello, True), daemon=True).start()
        threading.Thread(target=serve, args=(self.silent, False), daemon=True).start()

    # --- commands to the process under test ------------------------------------------------

    def command(self, c, action=None):
        with self.commands_ready:
            self.commands.append((c, action))
            self.idle_commands.clear()
            self.commands_ready.notify()

    def dispatch(self):
        """One command at a time: sent, acknowledged, then checked."""
        while True:
            with self.commands_ready:
                while not self.commands:
                    self.idle_commands.set()
                    self.commands_ready.wait()
                c, action = self.commands.popleft()
            self.command_number += 1
            c["n"] = self.command_number
            done = threading.Event()
            self.pending_acks[c["n"]] = [done, None]
            sent = time.monotonic()
            self.before_command(c, sent)
            try:
                self.control.sendall((json.dumps(c) + "\n").encode())
            except OSError:
                return
            # The end stops four Servers, each perhaps after a callback that outlives its bound.
            bound = (COMMAND_BOUND * (3 if c["c"] == "finish" else 1)) * self.slow
            while not done.wait(1.0):
                if time.monotonic() - sent > bound + self.windows.covered("stopped", sent, time.monotonic()):
                    self.violate("every call returns within its documented bound",
                                 f"command {c} has not returned after {time.monotonic() - sent:.1f} s\n"
                                 + self.context(sent, time.monotonic()))
                    return
                if self.subject.poll() is not None:
                    return
            ack = self.pending_acks.pop(c["n"])[1]
            self.after_command(c, ack, sent)

    def before_command(self, c, sent):
        if c["c"] == "cut" and c["do"] == "on":
            self.windows.begin(c["what"], sent)
        if c["c"] == "std" and c["do"] == "close":
            self.windows.begin(f"fd{c['fd']}", sent)

    def after_command(self, c, ack, sent):
        kind = c["c"]
        failure = ack.get("exception") or (ack.get("failed") if kind in ("start", "listener") else None)
        if failure and self.cut_explains(failure, sent, ack["t"]):
            self.log(f"command {kind} failed under a cut limit: {failure}")
            if kind == "start" or (kind == "listener" and c["do"] == "start"):
                threading.Timer(1.0, self.command, args=({k: v for k, v in c.items() if k != "n"},)).start()
            return
        if "exception" in ack:
            self.violate("the process under test carries out each command",
                         f"command {c} raised {ack['exception']}")
            return
        if kind == "cut" and c["do"] == "off":
            self.windows.end(c["what"], ack["t"])
        elif kind in ("stop", "drop", "cycle"):
            if ack.get("errors"):
                self.log(f"S{c['k']} {kind}: {ack['errors']}")
            for text in ack.get("errors", []):
                if text != "server socket close time out error : " + os.strerror(errno.ETIMEDOUT):
                    self.violate("stop raises only what docs/api.md lists", f"S{c['k']}.stop() raised {text!r}")
            if ack.get("stopped"):
                self.port_check(c["k"], kind, ack["t"])
        elif kind == "start":
            if "failed" in ack:
                self.violate("a stopped Server starts again on its own port",
                             f"S{c['k']}.start() on port {self.ports[c['k']]} raised {ack['failed']!r}\n"
                             + self.port_holders(self.ports[c["k"]]))
            else:
                self.windows.end(f"S{c['k']}", ack["t"])
        elif kind == "tx":
            tx = self.transmits[c["id"]]
            tx["t"] = ack["t"]  # its time runs from the transmit, not from the queue before it
            if "raised" in ack:
                tx["outcomes"].append(("raised", ack["raised"]))
                if not oracle.documented_raise(ack["raised"]):
                    self.violate("transmit raises only what docs/api.md lists", f"transmit {c['id']} raised {ack['raised']!r}")
        elif kind == "subinterp":
            outcome = ack.get("outcome", "")
            if c["import"] and "ImportError" not in outcome and "ModuleNotFoundError" not in outcome:
                self.violate("velotrax refuses to be imported in a subinterpreter",
                             f"a {c['kind']} subinterpreter's import gave {outcome!r}")
        elif kind == "listener" and "failed" in ack:
            self.log(f"listener {c['do']}: {ack['failed']}")
            if c["do"] == "start" and "already running" not in ack["failed"]:
                self.violate("a stopped Listener starts again", f"Listener.start() raised {ack['failed']!r}")
        elif kind == "finish":
            self.final = ack

    def cut_explains(self, failure, begin, end):
        """Whether a cut limit in force during [begin, end] accounts for failure."""
        memory = ("MemoryError" in failure or "bad_alloc" in failure or os.strerror(errno.ENOMEM) in failure
                  or os.strerror(errno.EAGAIN) in failure)
        if memory and self.windows.overlaps("as", begin, end):
            return True
        descriptors = os.strerror(errno.EMFILE) in failure or os.strerror(errno.ENFILE) in failure
        return descriptors and self.windows.overlaps("nofile", begin, end)

    def port_holders(self, port):
        inodes = proc.listening_inodes(port)
        if not inodes:
            return "nothing listens on that port now"
        pids = [self.pid] + list(self.children)
        held = proc.holders(inodes, pids)
        described = [("the process under test" if p == self.pid else
                      f"its forked child {p} ({self.children[p]['kind']}, forked at {self.t(self.children[p]['at']):.2f} s)")
                     for p in held]
        return f"the port's listening socket is held by: {', '.join(described) or 'an unknown process'}"

    def port_check(self, k, how, when):
        """After stop (or a drop, or a collection) returned: no peer is accepted, and a bind
        succeeds."""
        port = self.ports[k]
        self.log(f"S{k} {how} returned; checking port {port}")
        with socket.socket() as s:
            s.settimeout(2 * self.slow)
            code = s.connect_ex((LOOPBACK, port))
            if code == 0:
                s.sendall(b"R check ok 0 0 ~\r\n")
                try:
                    answer = s.recv(100)
                    answered = f"answered {answer!r}" if answer else "closed without an answer"
                except TimeoutError:
                    answered = f"not answered within {2 * self.slow:.0f} s"
                except OSError as error:
                    answered = f"then {error}"
                self.violate("after stop() no peer is accepted: a connect is refused",
                             f"a connect to S{k}'s port {port} after its {how} returned was accepted, {answered}\n"
                             + self.port_holders(port))
        with socket.socket() as b:
            b.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                b.bind((LOOPBACK, port))
            except OSError as error:
                self.violate("after stop() the port is free: a bind succeeds",
                             f"bind to S{k}'s port {port} after its {how} returned: {error}\n" + self.port_holders(port))

    # --- events from the process under test ------------------------------------------------

    def read_events(self):
        buffered = b""
        while True:
            try:
                chunk = self.control.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            buffered += chunk
            *lines, buffered = buffered.split(b"\n")
            for line in lines:
                try:
                    self.on_event(json.loads(line))
                except Exception as error:  # noqa: BLE001 - a fault of the driver stops the run
                    self.violate("the driver understands every event", f"{line[:300]!r}: {type(error).__name__}: {error}")

    def on_event(self, e):
        ev = e["ev"]
        self.events_until = max(self.events_until, e["t"])
        if ev == "ack":
            slot = self.pending_acks.get(e["n"])
            if slot:
                slot[1] = e
                slot[0].set()
        elif ev == "ready":
            self.ready.set()
        elif ev == "report":
            self.log(f"report from {e['src']}: {e['text'][:160]!r}", e["t"])
            if "recv timeout occurred" in e["text"]:
                self.receive_timeouts.append(time.monotonic())
            if not oracle.documented(e["text"]):
                self.violate("every report has a documented text", f"{e['src']} reported {e['text']!r}")
        elif ev == "down":
            self.windows.begin(f"S{e['k']}", e["t"])
            self.log(f"S{e['k']} down: {e['why']}", e["t"])
            if "own callback" in e["why"]:
                # Started again soon, as a program would.
                threading.Timer(0.5, self.command, args=({"c": "start", "k": e["k"]},)).start()
        elif ev == "up":
            self.log(f"S{e['k']} up", e["t"])
        elif ev in ("tx", "tx_reply", "tx_error", "tx_raised"):
            self.on_transmit(e)
        elif ev == "heard":
            text = e["text"]
            if text not in self.sent_datagrams:
                self.violate("the Listener hears only what was sent", f"listenCallback got {text[:200]!r}")
        elif ev == "child":
            self.children[e["pid"]] = {"kind": e["kind"], "life": e["life"], "at": e["t"], "cut": e.get("cut", [])}
            self.log(f"forked child {e['pid']} ({e['kind']}, life {e['life']} s)", e["t"])
            delay = {"idle": 0.2, "stopcopies": 1.5, "exec": 1.0}.get(e["kind"])
            if delay is not None and e["life"] > delay + 0.5:
                threading.Timer(delay, self.inspect_child, args=(e["pid"],)).start()
        elif ev == "child_exit":
            self.on_child_exit(e)
        elif ev == "unraisable":
            self.log(f"unraisable {e['type']} in {e['where']}: {e['text'][:100]}", e["t"])
            if e["type"] != "Refused" and not (e["type"] == "MemoryError" and self.windows.overlaps("as", e["t"], e["t"])):
                self.violate("callbacks fail only as they were told to",
                             f"{e['type']}: {e['text']} reached sys.unraisablehook from {e['where']}")
        elif ev == "std_reopened":
            self.windows.end(f"fd{e['fd']}", e["t"])
            self.std_closed.pop(e["fd"], None)
            self.log(f"fd {e['fd']} reopened", e["t"])

    def on_child_exit(self, e):
        child = self.children.get(e["pid"], {})
        child["exited"] = e["t"]
        status = e["status"]
        self.log(f"child {e['pid']} ({e['kind']}) exited with {status}", e["t"])
        meanings = {3: "its stop of a copied endpoint waited", 4: "a copied endpoint raised", 5: "a copied endpoint read running"}
        faults = self.child_faults(e["pid"])
        forked = child.get("at", e["t"])
        # A child forked while memory was cut short may fail in the interpreter's own code.
        memory = child.get("cut") or self.windows.overlaps("as", forked, e["t"], slack=1.0)
        if status != 0 and not memory:
            self.violate("a forked child's copies return at once and never act on the parent's",
                         f"forked child {e['pid']} ({e['kind']}, forked at {self.t(forked):.2f} s) exited with status "
                         f"{status}: {meanings.get(status, 'it failed')}\n{self.context(forked, e['t'])}"
                         + (f"\nits fault handler wrote:\n{faults}" if faults else ""))

    def child_faults(self, pid):
        """What a forked child's fault handler wrote (its stacks at a fatal signal), the file
        gone."""
        path = os.path.join(self.tmp, f"child-{pid}")
        try:
            with open(path, errors="replace") as f:
                text = f.read()
            os.unlink(path)
        except OSError:
            return ""
        return text[-6000:]

    def inspect_child(self, pid):
        """A forked child holds no copy of velotrax's ports, connections or wake counters."""
        if pid not in self.children or "exited" in self.children[pid]:
            return
        self.names.refresh()
        links = proc.descriptors(pid)
        found = [(fd, self.names.name(link)) for fd, link in links.items()]
        # A Client's connection or a Broadcaster's socket in a child holds no port or peer of
        # the parent's waiting; the Server's and Listener's descriptors and wake counters do.
        # A wake counter is the parent's when the parent holds the same one; a child that
        # stopped its copies has fresh ones of its own.
        parents = set(proc.eventfd_ids(self.pid).values())
        ids = proc.eventfd_ids(pid, links)
        found = [(fd, name) for fd, name in found if name and "Client" not in name and "Broadcaster" not in name
                 and (fd not in ids or ids[fd] is None or ids[fd] in parents)]
        child = self.children[pid]
        if found and "exited" not in child:
            self.violate("a forked child keeps no copy of a port, connection or wake counter of the parent's",
                         f"forked child {pid} ({child['kind']}, forked at {self.t(child['at']):.2f} s) holds "
                         + "; ".join(f"fd {fd}: {name}" for fd, name in sorted(found)))

    # --- transmissions ---------------------------------------------------------------------

    def on_transmit(self, e):
        ev, tid = e["ev"], e["id"]
        if ev == "tx":
            self.transmits[tid] = {"t": e["t"], "timeout": e["timeout"], "expect": e["expect"],
                                   "callbacks": e["callbacks"], "outcomes": [], "what": f"from a callback to port {e['port']}"}
            return
        tx = self.transmits.get(tid)
        if tx is None:
            self.violate("every callback belongs to a transmit", f"{ev} for unknown transmit {tid}: {e}")
            return
        if ev == "tx_raised":
            tx["outcomes"].append(("raised", e["text"]))
            return
        outcome = ("reply", e["verdict"], e["size"], e["head"]) if ev == "tx_reply" else ("error", e["text"])
        tx["outcomes"].append(outcome)
        self.log(f"transmit {tid} ({tx['what']}): {outcome[:3] if ev == 'tx_reply' else outcome}", e["t"])
        if len(tx["outcomes"]) > 1:
            self.violate("every transmit ends in exactly one clientCallback or errorCallback call",
                         f"transmit {tid} ({tx['what']}, timeout {tx['timeout']}) ended {len(tx['outcomes'])} times: "
                         f"{tx['outcomes']}")
        if ev == "tx_error" and not oracle.documented(e["text"]):
            self.violate("every report has a documented text", f"transmit {tid}'s errorCallback got {e['text']!r}")
        if ev == "tx_reply" and e["verdict"] != "ok":
            head = e["head"].encode("latin-1")
            invariant = ("no report text ever reaches a peer" if oracle.leaked(head)
                         else "a transmit's reply is the whole reply the peer sent")
            self.violate(invariant, f"transmit {tid} ({tx['what']}, expecting {tx['expect']}) got {e['size']} bytes "
                                    f"beginning {head!r}\n" + self.context(tx["t"], e["t"]))

    def overdue_transmits(self, now, final=False):
        for tid, tx in list(self.transmits.items()):
            if tx["outcomes"] or tx["callbacks"] not in ("both", "raise") or tx["t"] is None:
                continue
            bound = (3 * max(tx["timeout"], 0) + 20) * self.slow + self.windows.covered("stopped", tx["t"], now)
            # A request that takes its Server past its bounds (a slow callback queued behind
            # others) is one wait each, and each wait at most timeout: the bound covers them.
            if now - tx["t"] > bound:
                self.violate("every transmit ends in exactly one clientCallback or errorCallback call",
                             f"transmit {tid} ({tx['what']}, timeout {tx['timeout']} s) has had no callback after "
                             f"{now - tx['t']:.1f} s{' (the end of the run)' if final else ''}\n"
                             + self.context(tx["t"], now))

    # --- standard output -------------------------------------------------------------------

    def read_stdout(self):
        fd = self.subject.stdout.fileno()
        buffered = b""
        continuing = False
        while True:
            pause = self.stdout_paused_until - time.monotonic()
            if pause > 0:
                time.sleep(pause)
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return
            if not chunk:
                return
            buffered += chunk
            *lines, buffered = buffered.split(b"\n")
            for raw in lines:
                line = raw.decode(errors="replace")
                if not oracle.stdout_line_ok(line, continuing):
                    self.violate("every line on standard output is a documented report or line, whole",
                                 f"standard output got {line[:300]!r}")
                if line.startswith(tuple(oracle.PREFIXES)):
                    continuing = True
                    if "recv timeout occurred" in line:
                        self.receive_timeouts.append(time.monotonic())
                    self.log(f"stdout: {line[:160]!r}")
                elif line.startswith(("wake_fd", "GOT WAKE")):
                    self.counts["stdout." + line.split(":")[0]] += 1
                    self.log(f"stdout: {line!r}")

    # --- the monitor -----------------------------------------------------------------------

    def monitor(self):
        last_sweep = 0.0
        last_overflows, last_overflow_look = proc.listen_overflows(), time.monotonic()
        while not self.failed.is_set():
            now = time.monotonic()
            if self.subject.poll() is not None and not self.exiting:
                self.violate("the process under test lives until it is told to exit",
                             f"it ended with status {self.subject.returncode}\nits standard error ends:\n{self.stderr_tail()}")
                return
            if self.std_closed:
                self.watch_std(now)
            if now - last_sweep > 1.0:
                last_sweep = now
                self.overdue_transmits(now)
            if now - last_overflow_look > 0.2:
                overflows = proc.listen_overflows()
                if overflows != last_overflows:
                    self.windows.begin("overflow", last_overflow_look)
                    self.windows.end("overflow", now)
                last_overflows, last_overflow_look = overflows, now
            time.sleep(0.05)

    def watch_std(self, now):
        """While a standard descriptor is closed, velotrax's descriptors never take its number
        (a moment between a descriptor's creation and its move above 2 aside)."""
        self.names.refresh()
        for fd, seen in list(self.std_closed.items()):
            link = proc.link(self.pid, fd)
            name = self.names.name(link) if link else None
            if name is None:
                seen[:] = [None, None]
            elif seen[0] != link:
                seen[:] = [link, now]
            elif now - seen[1] > 0.15 * self.slow:
                self.violate("velotrax's descriptors never take the numbers 0, 1 or 2",
                             f"while fd {fd} was closed, {name} took that number and kept it for "
                             f"{now - seen[1]:.2f} s or more" + (": its lines can reach that peer" if fd == 1 else ""))

    # --- process events from outside -------------------------------------------------------

    def stopped(self, seconds, during=None):
        """Stops the process under test for seconds (SIGSTOP, then SIGCONT), running during()
        once it is stopped."""
        with self.stop_lock:
            began = time.monotonic()
            os.kill(self.pid, signal.SIGSTOP)
            for _ in range(200):
                if (proc.status(self.pid) or {}).get("state") in ("T", None):
                    break
                time.sleep(0.005)
            self.windows.begin("stopped", began)
            self.log(f"process stopped for {seconds} s")
            try:
                if during is not None:
                    during()
                time.sleep(max(0.0, seconds - (time.monotonic() - began)))
            finally:
                os.kill(self.pid, signal.SIGCONT)
                self.windows.end("stopped", time.monotonic())

    def storm(self, a):
        number = getattr(signal, a["sig"])
        try:
            tids = [int(t) for t in os.listdir(f"/proc/{self.pid}/task")]
        except OSError:
            return
        for i in range(a["count"]):
            LIBC.syscall(TGKILL, self.pid, tids[(i * 7919 + a["salt"]) % len(tids)], number)
            if i % 64 == 63:
                time.sleep(0.001)

    # --- peers -----------------------------------------------------------------------------

    def peer(self, kind, rid, p):
        deadline = time.monotonic() + PEER_DEADLINE * self.slow
        stopper = None
        if kind == "stopinrecv":
            stopper = lambda send: self.stopped(p["stop"], send)  # noqa: E731
        seen = peers.run(kind, rid, p, self.ports[p["k"]], self.pid, deadline, stopper, self.linger_deadline)
        self.judge_peer(kind, rid, p, seen)

    def judge_peer(self, kind, rid, p, peer):
        # The windows that excuse an outcome come as events: those up to the peer's end first.
        end = peer.t_eof or time.monotonic()
        for _ in range(100):
            if self.events_until >= end or self.failed.is_set():
                break
            time.sleep(0.05)
        if self.failed.is_set():
            return
        k = p["k"]
        end = peer.t_eof or time.monotonic()
        data = bytes(peer.data)
        mode = p["mode"]
        expect_reply = kind not in ("badutf8", "silent") and mode not in schedule.FAILING
        size = peers.reply_size(self.pid, rid, p["size"])
        what = (f"peer {rid} ({kind}, S{k} port {self.ports[k]}, mode {mode}, reply of {size} bytes, "
                f"request of {p.get('filler', 0)} filler bytes)")
        self.counts[f"outcome.{kind}.{peer.ending}"] += 1
        facts = (f"connected {'%.3f' % self.t(peer.t_connected) if peer.t_connected else '-'}, request sent "
                 f"{'%.3f' % self.t(peer.t_sent) if peer.t_sent else '-'}, got {peer.count} bytes, then {peer.ending} at "
                 f"{self.t(end):.3f} s (began {self.t(peer.t0):.3f} s)")
        self.log(f"{what}: {facts}")
        where = f"{what}\n{facts}\n{self.context(peer.t0, end, k)}"
        if oracle.leaked(data):
            self.violate("no report text ever reaches a peer", f"{where}\nit received {data[:400]!r}")
            return
        if kind not in WELL_BEHAVED:
            if peer.ending == "deadline":
                self.violate("no peer waits unanswered", where)
            return
        down = self.windows.overlaps(f"S{k}", peer.t0, end)
        if peer.ending == "deadline":
            self.violate("no peer waits unanswered", where)
            return
        if peer.ending == "refused":
            if not down:
                self.violate("a started Server accepts its peers", f"{where}\nthe connection was refused")
            return
        # Past a full listen backlog the kernel drops handshakes or answers with SYN cookies,
        # and may reset what it took that way (docs/api.md: up to 5 wait in the backlog).
        overflow = self.windows.overlaps("overflow", peer.t0, peer.t_connected or end, slack=1.0)
        if peer.ending == "connect-timeout":
            if not (overflow or down):
                self.violate("a started Server accepts its peers", f"{where}\nthe handshake never completed")
            return
        if not expect_reply:
            if peer.count:
                self.violate("a failing exchange ends with no reply", f"{where}\nit received {data[:200]!r}")
            return
        got = peers.verdict(data, self.pid, rid, p["size"])
        if got == "ok":
            if peer.ending != "eof":
                self.violate("a well-behaved peer sees its whole reply, then the end of the stream, never a reset",
                             f"{where}\nthe whole reply came, then {peer.ending}")
                return
            lag = peer.t_eof - peer.t_last
            allowed = EOF_AFTER_REPLY * self.slow + self.windows.covered("stopped", peer.t_last, peer.t_eof)
            if lag > allowed:
                self.violate("the end of the stream follows the reply at once",
                             f"{where}\nthe end of the stream came {lag:.2f} s after the last byte of the reply "
                             f"(bound {allowed:.2f} s)")
            if kind == "probe":
                self.judge_probe(peer, where)
            return
        if peer.count == 0:
            # A Server that stops resets what waits in its backlog, and a kernel past a full
            # backlog may reset what it took with a cookie; only the Server itself ends a stream
            # cleanly, and it does so without a reply only when memory runs out.
            memory = self.windows.overlaps("as", peer.t0, end, slack=1.0)
            # Past a full backlog, a request that came too late for the receive wait: the
            # Server reports the time-out and ends the stream.
            timed_out = overflow and peer.ending == "eof" and any(
                abs(t - peer.t_eof) < 2.0 * self.slow for t in list(self.receive_timeouts))
            if memory or timed_out or (peer.ending != "eof" and (down or overflow)):
                self.counts["excused.no-reply"] += 1
                return
            self.violate("a well-behaved peer gets its whole reply",
                         f"{where}\nit got no reply at all ({peer.ending} with 0 bytes)")
            return
        if re.match(rb"\d+ ", data) and not data.startswith(f"{self.pid} ".encode()):
            self.violate("a forked child never answers", f"{where}\nit received {data[:200]!r}")
            return
        self.violate("a well-behaved peer never sees its reply cut",
                     f"{where}\nits reply is wrong ({got}): {len(data)} of {size} bytes, beginning {data[:120]!r}, "
                     f"ending {data[-60:]!r}")

    def linger_deadline(self, t_eof):
        """The latest a lingering connection whose reply ended at t_eof may still be open."""
        return (t_eof + LINGER_BOUND + LINGER_SLACK * self.slow + LONGEST_EXCHANGE
                + self.windows.covered("stopped", t_eof, time.monotonic()))

    def judge_probe(self, peer, where):
        allowed = self.linger_deadline(peer.t_eof) - peer.t_eof
        if peer.t_gone is None:
            self.violate("a lingering connection is closed within its 5 s bound",
                         f"{where}\nthe Server still kept the connection {allowed:.2f} s after the reply "
                         f"(bound {allowed:.2f} s: 5 s, slack, and the longest exchange the run makes)")
            return
        held = peer.t_gone - peer.t_eof
        if held > allowed:
            self.violate("a lingering connection is closed within its 5 s bound",
                         f"{where}\nthe Server kept the connection {held:.2f} s after the reply (bound {allowed:.2f} s)")

    # --- the schedule ----------------------------------------------------------------------

    def execute(self, a):
        kind = a["a"]
        self.counts[kind if kind != "peer" else f"peer.{a['kind']}"] += 1
        rid = str(a["id"])
        if kind in ("peer", "stopinrecv"):
            peer_kind = a["kind"] if kind == "peer" else "stopinrecv"
            self.peer_futures.append(self.pool.submit(self.peer, peer_kind, rid, a))
        elif kind == "burst":
            for j, p in enumerate(a["peers"]):
                self.peer_futures.append(self.pool.submit(self.peer, p["kind"], f"{rid}.{j}", p))
        elif kind == "tx":
            self.transmit(a, rid)
        elif kind in ("stop", "drop", "cycle", "start"):
            self.command({"c": kind, "k": a["k"]})
        elif kind == "listener":
            self.command({"c": "listener", "do": a["do"]})
        elif kind == "broadcast":
            self.sent_datagrams.add(a["text"])
            self.command({"c": "broadcast", "text": a["text"], "fresh": a["fresh"]})
        elif kind == "datagram":
            self.sent_datagrams.add(a["text"])
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.sendto(a["text"].encode(), (LOOPBACK, MULTICAST_PORT))
        elif kind == "fork":
            self.command({"c": "fork", "kind": a["kind"], "life": a["life"]})
        elif kind == "itimer":
            self.command({"c": "itimer", "interval": a["interval"]})
        elif kind == "storm":
            if a["inside"]:
                self.command({"c": "storm", "count": a["count"], "salt": a["salt"]})
            else:
                self.pool.submit(self.storm, a)
        elif kind == "sigstop":
            self.pool.submit(self.stopped, a["stop"])
        elif kind == "cut":
            self.command({"c": "cut", "what": a["what"], "do": a["do"], "margin": a.get("margin", 0)})
        elif kind == "std":
            self.command({"c": "std", "fd": a["fd"], "do": a["do"]})
            if a["do"] == "close":
                self.std_closed.setdefault(a["fd"], [None, None])
        elif kind == "stdout_pause":
            self.stdout_paused_until = time.monotonic() + a["pause"]
        elif kind == "stdout_blocking":
            self.command({"c": "stdout_blocking", "blocking": a["blocking"]})
        elif kind == "subinterp":
            imports = a["imports"] and self.args.sanitized != "address"
            self.command({"c": "subinterp", "kind": a["kind"], "import": imports})
        elif kind == "gc":
            self.command({"c": "gc"})

    def transmit(self, a, rid):
        tid = f"t{rid}"
        target = a["target"]
        if target == "slot":
            port, expect = self.ports[a["k"]], ("empty" if a["mode"] in schedule.FAILING else "ok")
        elif target == "dead":
            port, expect = self.dead_port, "error"
        elif target == "hello":
            port, expect = self.hello.getsockname()[1], "hello"
        else:
            port, expect = self.silent.getsockname()[1], "any"
        self.transmits[tid] = {"t": None, "timeout": a["timeout"], "expect": expect,
                               "callbacks": a["callbacks"], "outcomes": [], "what": f"to {target} port {port}, mode {a['mode']}"}
        self.command({"c": "tx", "id": tid, "client": a["client"], "port": port, "timeout": a["timeout"],
                      "expect": expect, "callbacks": a["callbacks"], "mode": a["mode"], "size": a["size"],
                      "arg": a["arg"], "filler": a["filler"]})

    def play(self):
        self.exiting = False
        for a in self.actions:
            while not self.failed.is_set():
                left = self.start + a["t"] - time.monotonic()
                if left <= 0:
                    break
                time.sleep(min(left, 0.1))
            if self.failed.is_set():
                return
            self.execute(a)
        self.log("the schedule is done; waiting for the peers")
        for future in self.peer_futures:
            while not self.failed.is_set():
                try:
                    future.result(timeout=0.5)
                    break
                except concurrent.futures.TimeoutError:
                    continue
                except Exception as error:  # noqa: BLE001 - a fault of the driver stops the run
                    self.violate("the driver's peers run to their end",
                                 "".join(traceback.format_exception(error)))
                    break

    def finish(self):
        """The end: every endpoint stopped and dropped, then descriptors, threads and memory back
        within bounds, and an exit with status 0 within its bound."""
        self.log("finishing")
        self.command({"c": "finish"})
        if not self.wait_commands(120 * self.slow):
            return
        began = time.monotonic()
        pending = alive = []
        while time.monotonic() - began < 40 * self.slow and not self.failed.is_set():
            pending = [t for t, tx in self.transmits.items() if not tx["outcomes"] and tx["callbacks"] in ("both", "raise")]
            alive = [p for p, c in self.children.items() if "exited" not in c and os.path.exists(f"/proc/{p}")]
            if not pending and not alive:
                break
            self.command({"c": "gc"})  # reaps children too
            time.sleep(0.5)
        if pending:
            self.overdue_transmits(time.monotonic() + 1e6, final=True)
        for pid in alive:
            # Its fault handler dumps its stacks on SIGABRT.
            try:
                os.kill(pid, signal.SIGABRT)
                time.sleep(1)
            except ProcessLookupError:
                pass
            faults = self.child_faults(pid)
            self.violate("every forked child ends", f"child {pid} ({self.children[pid]}) still runs at the end"
                         + (f"\nits stacks:\n{faults}" if faults else ""))
        # Detached threads end on their own: a bounded wait for them.
        deadline = time.monotonic() + 20 * self.slow
        while time.monotonic() < deadline:
            end = self.measure()
            if end["threads"] <= self.baseline["threads"] + END_BOUNDS["threads"] and end["fds"] <= self.baseline["fds"] + END_BOUNDS["fds"]:
                break
            time.sleep(0.2)
        self.end_state = end
        # What malloc keeps free for reuse stays resident (glibc trims no thread's heap), and is
        # not held by anyone: the bound is on the rest.
        growth = (end["rss_kb"] - self.baseline["rss_kb"]) / 1024 - self.final.get("malloc", {}).get("free", 0)
        if end["fds"] > self.baseline["fds"] + END_BOUNDS["fds"]:
            self.violate("descriptors are back at the end", f"{self.baseline['fds']} at the start, {end['fds']} at the end: "
                         + ", ".join(f"{fd}: {link}" for fd, link in sorted(proc.descriptors(self.pid).items())))
        if end["threads"] > self.baseline["threads"] + END_BOUNDS["threads"]:
            self.violate("threads are back at the end", f"{self.baseline['threads']} at the start, {end['threads']} at the end")
        # AddressSanitizer keeps freed memory in its quarantine (256 MiB) and tells malloc nothing.
        if growth > END_BOUNDS["rss_mib"] and self.args.sanitized != "address":
            self.violate("resident memory is back within its bound at the end",
                         f"{self.baseline['rss_kb'] / 1024:.1f} MiB at the start, {end['rss_kb'] / 1024:.1f} MiB at the end, "
                         f"{growth:.1f} MiB more besides what malloc holds free (bound: {END_BOUNDS['rss_mib']} MiB); "
                         f"malloc's heaps in MiB: {self.final.get('malloc')}")
        self.exiting = True
        asked = time.monotonic()
        self.control.sendall(b'{"c": "exit", "n": 0}\n')
        try:
            status = self.subject.wait(END_BOUNDS["exit_s"] * self.slow)
        except subprocess.TimeoutExpired:
            self.violate("the process exits within its bound", f"still running {END_BOUNDS['exit_s'] * self.slow:.0f} s after exit")
            return
        self.exit_s = time.monotonic() - asked
        if status != 0:
            self.violate("the process exits with status 0", f"status {status}\nits standard error ends:\n{self.stderr_tail()}")
        self.check_stderr()

    def wait_commands(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.failed.is_set():
            if self.idle_commands.wait(0.5) and not self.commands and not self.pending_acks:
                return True
        if not self.failed.is_set():
            self.violate("every call returns within its documented bound", "the commands did not drain at the end")
        return False

    def check_stderr(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            text = f.read().decode(errors="replace")
        for mark in STDERR_MARKS:
            at = text.find(mark)
            if at >= 0:
                self.violate("no sanitizer report, no fatal error, no traceback on standard error",
                             f"standard error holds {mark!r}:\n{text[max(0, at - 500):at + 2500]}")
                return

    def end(self):
        """Whatever happened, nothing that the run started outlives it."""
        self.finished = True
        for pid in [self.pid] + [p for p, c in self.children.items() if "exited" not in c]:
            try:
                os.kill(pid, signal.SIGCONT)
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        try:
            self.subject.wait(10)
        except subprocess.TimeoutExpired:
            pass
        self.pool.shutdown(wait=False, cancel_futures=True)
        self.stderr.close()
        try:
            os.unlink(os.path.join(self.tmp, "control"))
            for pid in self.children:
                self.child_faults(pid)
            if self.violations:
                # Kept whole for the report of the violation: a sanitizer's report is long.
                print(f"torture: standard error of the process under test: {self.stderr_path}")
                return
            os.unlink(self.stderr_path)
            os.rmdir(self.tmp)
        except OSError:
            pass


def parse(argv):
    parser = argparse.ArgumentParser(prog="tools/devenv torture", description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", default=None, help="a number, or 'date' for today's (YYYYMMDD); random by default")
    parser.add_argument("--skip", default="", help="action or peer kinds left out of the schedule, and request modes "
                        "(mode.NAME, asked for a plain reply instead), comma-separated")
    parser.add_argument("--keep-going", action="store_true", help="record each invariant broken and go on to the end")
    parser.add_argument("--log", help="a file for the whole history of the run")
    parser.add_argument("--print-schedule", action="store_true", help="print the schedule as JSON lines, run nothing")
    parser.add_argument("--module", help="the folder with the velotrax module to run against (default: PYTHONPATH)")
    parser.add_argument("--sanitized", choices=["address", "thread"], help="the module is a sanitizer build")
    parser.add_argument("--subject-env", action="append", default=[], help="KEY=VALUE for the process under test only")
    args = parser.parse_args(argv)
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "big")
    elif args.seed == "date":
        args.seed = int(datetime.date.today().strftime("%Y%m%d"))
    else:
        args.seed = int(args.seed)
    args.skip = {s for s in args.skip.split(",") if s}
    return args


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    if args.print_schedule:
        for a in schedule.make_schedule(args.seed, args.seconds, args.seconds >= 600):
            print(json.dumps(a, sort_keys=True))
        return 0
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    run = Run(args)
    print(f"torture: seed {run.seed}, {args.seconds:g} s, {len(run.actions)} actions, module "
          f"{args.module or os.environ.get('PYTHONPATH', '?')}{', ' + args.sanitized if args.sanitized else ''}", flush=True)
    run.exiting = True
    try:
        run.launch()
        run.exiting = False
        run.play()
        if not run.failed.is_set():
            run.finish()
    finally:
        run.end()
    counts = ", ".join(f"{k} {v}" for k, v in sorted(run.counts.items()))
    print(f"torture: actions and outcomes: {counts}")
    if run.final:
        print(f"torture: signals handled in the process under test: {run.final.get('signals')}, "
              f"unraisable: {run.final.get('unraisable')}")
    for v in run.violations:
        run.print_violation(v)
    if run.violations:
        print(f"\ntorture: {len(run.violations)} invariant(s) broken (seed {run.seed})")
        return 1
    end = getattr(run, "end_state", {})
    print(f"torture: clean (seed {run.seed}): descriptors {run.baseline['fds']} -> {end.get('fds')}, threads "
          f"{run.baseline['threads']} -> {end.get('threads')}, resident {run.baseline['rss_kb'] / 1024:.1f} -> "
          f"{end.get('rss_kb', 0) / 1024:.1f} MiB (malloc holds {run.final.get('malloc', {}).get('free')} MiB free), exit after {getattr(run, 'exit_s', 0):.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
