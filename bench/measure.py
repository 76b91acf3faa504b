"""Measuring: every measured program runs in a pinned process of its own, and what each
repetition measured is kept, in order, under a Key. Ratios, tables and the chart are report.py's.

The servers are pinned to one core and whatever loads them to the other. Within a repetition
the rows run one after another, starting one further along each time (A, B, C, then B, C, A,
...), so that the n-th runs of two rows were taken close together and can be paired.
"""

import json
import os
import random
import select
import signal
import subprocess
import sys
from dataclasses import asdict, dataclass, field
from itertools import count
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
NATIVE_BIN = ROOT / "build" / "bench"
PYTHON = sys.executable
KiB, MiB = 1 << 10, 1 << 20

# The parts of a run, as a Key's part; each comment says what the Key's param is.
EXCHANGE = "exchange"  # the Server, "ping\r\n" for "pong": concurrent connections
REQUEST_SIZE = "request size"  # the Server at C = 1, reply "pong": request bytes
REPLY_SIZE = "reply size"  # the Server at C = 1, request "ping\r\n": reply bytes
CLIENT_REQUEST = "client request size"  # the Client, one exchange at a time: request bytes
CLIENT_REPLY = "client reply size"  # ... reply bytes
BURST = "burst"  # Client transmissions dispatched at once: how many
SEND = "send"  # multicast datagrams sent back to back: how many
DRAIN = "drain"  # multicast datagrams queued, then taken: how many
LATENCY = "latency"  # multicast datagrams sent one at a time, 2 to 20 ms apart: how many

# Servers by the name they have in the tables: how each one is started.
SERVERS = {
    "velotrax list(b'pong')": "velotrax-list",
    "velotrax precomputed": "velotrax-pre",
    "native same design": "native-same",
    "native fewest calls": "native-fewest",
    "socketserver": "socketserver",
    "asyncio": "asyncio",
    "blocking accept": "blocking",
}
# For the size tables, velotrax is the Server whose callback returns a list built once.
SIZE_SERVERS = {"velotrax": "velotrax-pre", "blocking accept": "blocking", "native same design": "native-same"}


@dataclass(frozen=True)
class Key:
    part: str
    param: int
    subject: str


@dataclass
class Settings:
    quick: bool
    reps: int
    server_reps: int  # the Server's margins are a few per cent, below what one run swings by
    server_requests: int  # per load generator run of the exchange
    warmup_requests: int
    bursts: tuple
    datagrams_sent: int
    datagrams_drained: int
    latency_datagrams: int
    request_sizes: tuple
    reply_sizes: tuple

    @classmethod
    def make(cls, quick, reps=0, server_reps=0):
        reps = reps or (1 if quick else 5)
        if quick:
            return cls(quick=True, reps=reps, server_reps=server_reps or reps, server_requests=200,
                       warmup_requests=50, bursts=(50, 500), datagrams_sent=2000, datagrams_drained=2000,
                       latency_datagrams=40, request_sizes=(6, 16 * KiB, MiB), reply_sizes=(4, 64 * KiB, 4 * MiB))
        return cls(quick=False, reps=reps, server_reps=server_reps or max(reps, 9), server_requests=2000,
                   warmup_requests=300, bursts=(100, 1000, 5000), datagrams_sent=50000, datagrams_drained=20000,
                   latency_datagrams=200, request_sizes=(6, KiB, 16 * KiB, 64 * KiB, MiB, 4 * MiB),
                   reply_sizes=(4, KiB, 64 * KiB, MiB, 16 * MiB, 64 * MiB))

    def server_requests_for(self, size, least=2):
        """Fewer exchanges as each one moves more bytes: about 16 MiB a run, at least least."""
        return max(least, min(40 if self.quick else 1000, 16 * MiB // size))

    def client_exchanges_for(self, size):
        return max(1, min(30 if self.quick else 200, 16 * MiB // size))


@dataclass
class Results:
    settings: Settings
    runs: dict = field(default_factory=dict)  # Key -> [what each repetition measured]
    problems: list = field(default_factory=list)
    machine: dict = field(default_factory=dict)

    def to_json(self):
        return {"settings": asdict(self.settings), "machine": self.machine, "problems": self.problems,
                "runs": [{**asdict(key), "runs": runs} for key, runs in self.runs.items()]}

    @classmethod
    def from_json(cls, data):
        settings = Settings(**{k: tuple(v) if isinstance(v, list) else v for k, v in data["settings"].items()})
        runs = {Key(r["part"], r["param"], r["subject"]): r["runs"] for r in data["runs"]}
        return cls(settings, runs, data["problems"], data["machine"])


# ---------------------------------------------------------------------------------------------
# Processes


def pick_cores():
    """(server core, load core): the last and the first this process may run on."""
    cores = sorted(os.sched_getaffinity(0))
    return str(cores[-1]), str(cores[0])


def pinned(core, argv):
    return ["taskset", "-c", core, *map(str, argv)]


def child_env(module_dir=ROOT / "build"):
    """The environment of a measured program: velotrax imported from module_dir, ahead of (and
    instead of) the working tree's build."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    module_dir = Path(module_dir).resolve()
    others = [p for p in env.get("PYTHONPATH", "").split(os.pathsep)
              if p and Path(p).resolve() not in (module_dir, ROOT / "build")]
    env["PYTHONPATH"] = os.pathsep.join([str(module_dir), *others])
    return env


def compile_native(directory=NATIVE_BIN, names=("loadgen", "refserver", "clientburst")):
    """The programs of bench/native/ into directory: NAME.cpp as a program, NAME.c as a shared
    library (NAME.so, to preload)."""
    directory.mkdir(parents=True, exist_ok=True)
    built = {}
    for name in names:
        source = BENCH / "native" / f"{name}.cpp"
        binary = directory / name
        command = ["g++", "-O2", "-std=c++20", "-Wall", "-Wextra", "-o", binary, source]
        if not source.exists():
            source, binary = BENCH / "native" / f"{name}.c", directory / f"{name}.so"
            command = ["gcc", "-O2", "-shared", "-fPIC", "-Wall", "-Wextra", "-o", binary, source, "-ldl"]
        # The preload libraries include the list of calls they share with the tests.
        inputs = [source] + ([ROOT / "tests" / "native" / "calls.h"] if source.suffix == ".c" else [])
        if not binary.exists() or binary.stat().st_mtime < max(p.stat().st_mtime for p in inputs):
            print(f"compiling {source.relative_to(ROOT)}", flush=True)
            subprocess.run(command, check=True)
        built[name] = str(binary)
    return built


def thread_cpu_ns(pid):
    """CPU time of all of a process's threads so far, from the scheduler's per-thread counters."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def minor_faults(pid):
    """Minor page faults of a process so far, its ended threads included."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[7])
    except (FileNotFoundError, ProcessLookupError):
        return None


def run_json(argv, core, limit, env=None):
    """Runs a measuring program pinned to core and returns the JSON object it prints last."""
    try:
        done = subprocess.run(pinned(core, argv), capture_output=True, text=True, timeout=limit,
                              env=env or child_env())
    except subprocess.TimeoutExpired:
        return {"failed": f"timed out after {limit} s"}
    for line in reversed(done.stdout.splitlines()):
        if line.startswith("{"):
            data = json.loads(line)
            if done.returncode != 0:
                data["exit_status"] = done.returncode
            return data
    return {"failed": f"exit {done.returncode}: {done.stderr.strip()[-500:]}"}


class Background:
    """A server (or receiver) in a pinned process of its own, ready once it has printed its first
    JSON line. Python ones end when their standard input closes, native ones on SIGTERM; what
    they print last on the way out is kept as final."""

    def __init__(self, name, argv, core, logdir, native=False, env=None):
        self.name = name
        self.native = native
        self.log = open(Path(logdir) / f"{os.getpid()}-{id(self)}.err", "w+")
        self.proc = subprocess.Popen(pinned(core, argv), stdin=subprocess.DEVNULL if native else subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True, env=env or child_env())
        self.final = {}

    def wait_ready(self, limit=60.0):
        ready, _, _ = select.select([self.proc.stdout], [], [], limit)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("{"):
            self.stop()
            self.log.seek(0)
            raise RuntimeError(f"{self.name} did not start: {line!r} {self.log.read()[-2000:]}")

    def cpu_ns(self):
        return thread_cpu_ns(self.proc.pid)

    def faults(self):
        return minor_faults(self.proc.pid)

    def stop(self):
        if self.proc.poll() is None:
            if self.native:
                self.proc.send_signal(signal.SIGTERM)
            else:
                self.proc.stdin.close()
            try:
                out, _ = self.proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                out, _ = self.proc.communicate()
            for line in out.splitlines():
                if line.startswith("{"):
                    self.final = json.loads(line)
        self.log.close()
        return self.final


def rotated(items, rep):
    items = list(items)
    k = rep % len(items)
    return items[k:] + items[:k]


# ---------------------------------------------------------------------------------------------
# Parts


class Bench:
    native_dir = NATIVE_BIN
    native_tools = ("loadgen", "refserver", "clientburst")

    def __init__(self, settings, logdir):
        self.s = settings
        self.logdir = logdir
        self.server_core, self.load_core = pick_cores()
        self.tools = compile_native(self.native_dir, self.native_tools)
        self.ports = count(20001)
        self.results = Results(settings)

    def env_for(self, name):
        """The environment of the Python program measured as name."""
        return child_env()

    def record(self, key, data):
        bad = (data.get("failed") or data.get("errors") or data.get("bad_replies") or data.get("timed_out")
               or data.get("complete") is False)
        if bad:
            self.results.problems.append({**asdict(key), "result": data})
        self.results.runs.setdefault(key, []).append(data)

    def python(self, script, *args):
        return [PYTHON, BENCH / script, *args]

    def start_servers(self, servers, reply=4, backlog=5, core=None):
        """{name: how} started and ready (on the server core unless told), as {name: (process, port)}."""
        started = {}
        try:
            for name, how in servers.items():
                port = next(self.ports)
                if how.startswith("native-"):
                    argv = [self.tools["refserver"], "--port", port, "--mode", how.removeprefix("native-"),
                            "--backlog", backlog]
                    if reply != 4:
                        argv += ["--reply-size", reply]
                else:
                    argv = self.python("servers.py", how, port, reply)
                started[name] = Background(name, argv, core or self.server_core, self.logdir, how.startswith("native-"),
                                           self.env_for(name)), port
            for server, _ in started.values():
                server.wait_ready()
        except BaseException:
            self.stop_servers(started)
            raise
        return started

    def stop_servers(self, started):
        for name, (server, _) in started.items():
            final = server.stop()
            if final.get("event") == "errors":
                self.results.problems.append({"server": name, "result": final})

    def loadgen(self, port, requests, concurrency=1, request_size=6, expect=4, peer="normal"):
        argv = [self.tools["loadgen"], "--port", port, "--requests", requests, "--concurrency", concurrency,
                "--request-size", request_size, "--expect-bytes", expect, "--time-limit", 90]
        if peer != "normal":
            argv += ["--peer", peer]
        return run_json(argv, self.load_core, 120)

    def serve_and_load(self, part, servers, params, reps, load, reply=4, warmup=5, skip=lambda name, param: False,
                       turn_params=False):
        """Each of servers loaded by the load generator at each param, reps times, but where
        skip(name, param); turn_params: the params too start one further along each repetition.
        load(param) gives loadgen's arguments; the server's CPU and minor page faults per exchange
        come with every run."""
        started = self.start_servers(servers, reply)
        try:
            for _, port in started.values():
                self.loadgen(port, warmup, expect=reply)
            for rep in range(reps):
                for param in rotated(params, rep) if turn_params else params:
                    for name in rotated(started, rep):
                        if skip(name, param):
                            continue
                        server, port = started[name]
                        before, faults_before = server.cpu_ns(), server.faults()
                        data = self.loadgen(port, **load(param))
                        faults_after = server.faults()
                        if data.get("completed"):
                            data["server_cpu_us"] = (server.cpu_ns() - before) / 1000 / data["completed"]
                            if faults_before is not None and faults_after is not None:
                                data["server_faults"] = (faults_after - faults_before) / data["completed"]
                        self.record(Key(part, param, name), data)
        finally:
            self.stop_servers(started)

    def exchange(self):
        """The Server at C = 1 and C = 4: requests/s, latency and the server's CPU per request."""
        s = self.s
        self.serve_and_load(EXCHANGE, SERVERS, (1, 4), s.server_reps,
                            lambda c: {"requests": s.server_requests, "concurrency": c}, warmup=s.warmup_requests)

    def server_sizes(self):
        """The Server's cost by request size (reply "pong") and by reply size (request "ping")."""
        s = self.s
        self.serve_and_load(REQUEST_SIZE, SIZE_SERVERS, s.request_sizes, s.reps,
                            lambda size: {"requests": s.server_requests_for(size, 8), "request_size": size})
        pair = {name: SIZE_SERVERS[name] for name in ("velotrax", "native same design")}
        for size in s.reply_sizes:
            self.serve_and_load(REPLY_SIZE, pair, (size,), s.reps,
                                lambda size: {"requests": s.server_requests_for(size), "expect": size}, reply=size)

    def client_burst(self):
        """Transmissions dispatched at once against the native server, until every reply is in.
        The native client of the same design (a thread per exchange) is context, not a peer. A
        row that runs out of time is not run again: its first run tells enough."""
        s = self.s
        kinds = ("velotrax", "threads", "asyncio", "native same design")
        limit = 15  # seconds; the Python peers take a few at 5000 on a busy machine
        started = self.start_servers({"native": "native-fewest"}, backlog=4096)
        port = started["native"][1]
        gave_up = set()
        try:
            for rep in range(s.reps):
                for n in s.bursts:
                    for kind in rotated(kinds, rep):
                        key = Key(BURST, n, kind)
                        if key in gave_up:
                            continue
                        if kind.startswith("native"):
                            argv = [self.tools["clientburst"], "--port", port, "--transmissions", n,
                                    "--time-limit", limit]
                        else:
                            argv = self.python("clients.py", "burst", kind, port, n, limit)
                        data = run_json(argv, self.load_core, limit + 60)
                        self.record(key, data)
                        if data.get("complete") is not True:
                            gave_up.add(key)
        finally:
            self.stop_servers(started)

    def client_sizes(self):
        """The Client's time per exchange by request size (reply "pong") and by reply size, against
        a Python blocking socket with list(data) and the native load generator (bytes only)."""
        s = self.s
        cases = [(CLIENT_REQUEST, size, size, 4) for size in s.request_sizes]  # part, param, request, reply
        cases += [(CLIENT_REPLY, size, 6, size) for size in s.reply_sizes]
        for reply in sorted({case[3] for case in cases}):
            started = self.start_servers({"native": "native-fewest"}, reply=reply)
            port = started["native"][1]
            try:
                for rep in range(s.reps):
                    for part, param, request, _ in (case for case in cases if case[3] == reply):
                        n = s.client_exchanges_for(max(request, reply))
                        for kind in rotated(("velotrax", "python", "native"), rep):
                            if kind == "native":
                                data = self.loadgen(port, max(n, 5), 1, request, reply)
                                data["rate"] = 1e6 / data["p50_us"] if data.get("p50_us") else None
                            else:
                                argv = self.python("clients.py", "sequential", kind, port, n, request, reply)
                                data = run_json(argv, self.load_core, 300)
                            self.record(Key(part, param, kind), data)
            finally:
                self.stop_servers(started)

    def multicast(self):
        """Datagrams/s sending and taking queued ones, and one at a time, the time from sendto to
        the callback, with a Python socket sending to either receiver."""
        s = self.s
        for part, kinds, n in ((SEND, ("broadcaster", "connected", "sendto"), s.datagrams_sent),
                               (DRAIN, ("listener", "recvfrom"), s.datagrams_drained)):
            for rep in range(s.reps):
                for kind in rotated(kinds, rep):
                    data = run_json(self.python("multicast.py", part, kind, n), self.load_core, 120)
                    self.record(Key(part, n, kind), data)
        n = s.latency_datagrams
        for rep in range(s.reps):
            seed = random.randrange(1 << 30)  # both receivers get the same gaps
            for kind in rotated(("listener", "recvfrom"), rep):
                receiver = Background(kind, self.python("multicast.py", "receive", kind, n), self.server_core,
                                      self.logdir)
                try:
                    receiver.wait_ready()
                    sent = run_json(self.python("multicast.py", "pace", n, seed), self.load_core, 120)
                finally:
                    data = receiver.stop() or {"failed": "the receiver printed no result"}
                data.update(sent=sent.get("sent"), complete=data.get("arrived") == sent.get("sent"))
                self.record(Key(LATENCY, n, kind), data)
