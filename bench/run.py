"""velotrax benchmarks: the module side by side with what a Python user would otherwise pick, and
with a native server of the same serial design, all in one run.

    PYTHONPATH=build python3.14 bench/run.py [--quick] [--reps N] [--out DIR]

Run from the repository root inside the private network namespace (tools/devenv bench); it
only ever talks to 127.0.0.1. Every measured program runs in a process of its own: servers are
pinned to one core and whatever loads them to the other. Each figure is the median of --reps
runs with the rows interleaved (A, B, C, A, B, C, ...), and each ratio is the median of the
ratios taken within one repetition, between neighbouring rows.

Writes a table to standard output, and DIR/latest.json with DIR/latest.png (DIR/quick.* with
--quick, so a smoke run leaves the published results alone).
"""

import argparse
import json
import os
import platform
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
NATIVE_BIN = ROOT / "build" / "bench"
PYTHON = sys.executable
KiB, MiB = 1 << 10, 1 << 20


# ---------------------------------------------------------------------------------------------
# Settings


class Settings:
    def __init__(self, quick, reps, server_reps=0):
        self.quick = quick
        self.reps = reps if reps else (1 if quick else 5)
        # The Server's margins over its peers are a few per cent, smaller than what other load on
        # a shared machine does to one run, so its figures get more runs.
        self.server_reps = server_reps if server_reps else (self.reps if quick else max(self.reps, 9))
        self.server_requests = 200 if quick else 2000  # per loadgen run
        self.warmup_requests = 50 if quick else 300
        self.burst = 200 if quick else 1000  # Client transmissions dispatched at once
        self.datagrams_sent = 2000 if quick else 50000
        self.datagrams_drained = 2000 if quick else 20000
        self.large_reply = 4 * MiB if quick else 64 * MiB
        if quick:
            self.request_sizes = [6, 1 * KiB, 64 * KiB]
            self.reply_sizes = [4, 64 * KiB, 4 * MiB]
        else:
            self.request_sizes = [6, 64, 1 * KiB, 4 * KiB, 16 * KiB, 64 * KiB]
            self.reply_sizes = [4, 1 * KiB, 64 * KiB, 1 * MiB, 16 * MiB, 64 * MiB]

    def requests_for(self, size, base):
        """Fewer exchanges as each one moves more bytes: about 64 MiB per run, at least 2."""
        return max(2, min(base, (64 * MiB) // max(size, 1)))

    def client_exchanges_for(self, size):
        base = 30 if self.quick else 200
        return max(1, min(base, (16 * MiB) // max(size, 1)))


# ---------------------------------------------------------------------------------------------
# Processes


def pick_cores():
    cores = sorted(os.sched_getaffinity(0))
    return (str(cores[-1]), str(cores[0])) if len(cores) > 1 else (str(cores[0]), str(cores[0]))


SERVER_CORE, LOAD_CORE = pick_cores()


def pinned(core, argv):
    return ["taskset", "-c", core, *argv]


def child_env():
    env = dict(os.environ)
    build = str(ROOT / "build")
    paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    if build not in paths and not any(Path(p).resolve() == Path(build) for p in paths):
        paths.insert(0, build)
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def compile_native():
    NATIVE_BIN.mkdir(parents=True, exist_ok=True)
    built = {}
    for name in ("loadgen", "refserver", "clientburst"):
        source, binary = BENCH / "native" / f"{name}.cpp", NATIVE_BIN / name
        if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
            print(f"compiling {source.relative_to(ROOT)}", flush=True)
            subprocess.run(["g++", "-O2", "-std=c++20", "-Wall", "-Wextra", "-o", str(binary), str(source)], check=True)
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


class Ports:
    next_port = 20000

    @classmethod
    def take(cls):
        cls.next_port += 1
        return cls.next_port


class ServerProcess:
    """A server in its own pinned process; ready once it has printed its first JSON line."""

    def __init__(self, name, argv, logdir, native=False):
        self.name = name
        self.native = native
        self.log = open(Path(logdir) / f"{name.replace(' ', '_').replace('/', '_')}-{id(self)}.err", "w+")
        self.proc = subprocess.Popen(
            pinned(SERVER_CORE, argv), stdin=subprocess.DEVNULL if native else subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=self.log, text=True, env=child_env())
        self.pid = self.proc.pid
        self.final = None

    def wait_ready(self, limit=60.0):
        ready, _, _ = select.select([self.proc.stdout], [], [], limit)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("{"):
            self.stop()
            self.log.seek(0)
            raise RuntimeError(f"{self.name} did not start: {line!r} {self.log.read()[-2000:]}")
        return json.loads(line)

    def cpu_ns(self):
        return thread_cpu_ns(self.pid)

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


def run_json(argv, core, limit):
    """Runs a measuring program pinned to core and returns the JSON object it prints."""
    try:
        result = subprocess.run(pinned(core, argv), capture_output=True, text=True, timeout=limit, env=child_env())
    except subprocess.TimeoutExpired:
        return {"failed": f"timed out after {limit} s"}
    for line in reversed(result.stdout.splitlines()):
        if line.startswith("{"):
            data = json.loads(line)
            if result.returncode != 0:
                data["exit_status"] = result.returncode
            return data
    return {"failed": f"exit {result.returncode}: {result.stderr.strip()[-500:]}"}


# ---------------------------------------------------------------------------------------------
# Figures


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def rotated(items, rep):
    """The rows of one repetition, starting one further along each time, so that no row always
    runs first or right after the same neighbour."""
    items = list(items)
    k = rep % len(items)
    return items[k:] + items[:k]


def paired_ratio(runs_a, runs_b, higher_is_better=True):
    """Median of the per-repetition ratios a/b (b/a for times), rows of one repetition paired."""
    ratios = []
    for a, b in zip(runs_a, runs_b):
        if a is None or b is None or a == 0 or b == 0:
            continue
        ratios.append(a / b if higher_is_better else b / a)
    return median(ratios)


class Bench:
    def __init__(self, settings, logdir):
        self.s = settings
        self.logdir = logdir
        self.tools = compile_native()
        self.results = {}
        self.problems = []

    def note(self, where, data):
        bad = data.get("failed") or data.get("errors") or data.get("bad_replies") or data.get("timed_out") \
            or data.get("complete") is False
        if bad:
            self.problems.append({"where": where, "result": data})

    # -- servers -----------------------------------------------------------------------------

    def refserver(self, name, reply_size=None, backlog=5):
        port = Ports.take()
        argv = [self.tools["refserver"], "--port", str(port), "--backlog", str(backlog)]
        if reply_size is not None:
            argv += ["--reply-size", str(reply_size)]
        return ServerProcess(name, argv, self.logdir, native=True), port

    def python_server(self, name, kind, reply_size=4):
        port = Ports.take()
        argv = [PYTHON, str(BENCH / "servers.py"), kind, str(port), str(reply_size)]
        return ServerProcess(name, argv, self.logdir), port

    def loadgen(self, port, requests, concurrency, request_size=6, expect=4):
        argv = [self.tools["loadgen"], "--port", str(port), "--requests", str(requests), "--concurrency",
                str(concurrency), "--request-size", str(request_size), "--expect-bytes", str(expect),
                "--time-limit", "90"]
        return run_json(argv, LOAD_CORE, 120)

    def measure(self, server, port, requests, concurrency, request_size=6, expect=4):
        before = server.cpu_ns()
        data = self.loadgen(port, requests, concurrency, request_size, expect)
        spent = server.cpu_ns() - before
        if data.get("completed"):
            data["server_cpu_us"] = spent / 1000 / data["completed"]
            data["us_per_exchange"] = data["elapsed_s"] * 1e6 / data["completed"]
        self.note(f"{server.name} C={concurrency} request={request_size} reply={expect}", data)
        return data

    def start_all(self, entries):
        started = []
        try:
            for name, factory in entries:
                started.append(factory(name))
            for server, _ in started:
                server.wait_ready()
        except BaseException:
            for server, _ in started:
                server.stop()
            raise
        return started

    def server_exchange(self):
        """Server, C = 1 and C = 4: requests/s, latency and the server's CPU per request."""
        s = self.s
        entries = [
            ("velotrax list(b'pong')", lambda n: self.python_server(n, "velotrax-list")),
            ("velotrax precomputed", lambda n: self.python_server(n, "velotrax-pre")),
            ("native serial", lambda n: self.refserver(n)),
            ("socketserver", lambda n: self.python_server(n, "socketserver")),
            ("asyncio", lambda n: self.python_server(n, "asyncio")),
            ("blocking accept", lambda n: self.python_server(n, "blocking")),
        ]
        servers = self.start_all(entries)
        runs = {(server.name, c): [] for server, _ in servers for c in (1, 4)}
        try:
            for server, port in servers:
                self.loadgen(port, s.warmup_requests, 1)
            for rep in range(s.server_reps):
                for c in (1, 4):
                    for server, port in rotated(servers, rep):
                        runs[(server.name, c)].append(self.measure(server, port, s.server_requests, c))
                print(f"  server exchange: repetition {rep + 1}/{s.server_reps} done", flush=True)
        finally:
            for server, _ in servers:
                server.stop()
        native_final = next((srv.final for srv, _ in servers if srv.native), None)

        table = {}
        for (name, c), rows in runs.items():
            table.setdefault(name, {})[f"C{c}"] = {
                "rps": median([r.get("rps") for r in rows]),
                "p50_us": median([r.get("p50_us") for r in rows]),
                "p99_us": median([r.get("p99_us") for r in rows]),
                "server_cpu_us": median([r.get("server_cpu_us") for r in rows]),
                "runs": rows,
            }
        ratios = {}
        for name in ("velotrax list(b'pong')", "velotrax precomputed"):
            for c in (1, 4):
                mine = runs[(name, c)]
                ratios[f"{name} C{c} rps / native"] = paired_ratio(
                    [r.get("rps") for r in mine], [r.get("rps") for r in runs[("native serial", c)]])
                ratios[f"{name} C{c} cpu / native"] = paired_ratio(
                    [r.get("server_cpu_us") for r in mine], [r.get("server_cpu_us") for r in runs[("native serial", c)]])
                best = [max((runs[(p, c)][i].get("rps") or 0) for p in ("socketserver", "asyncio", "blocking accept"))
                        for i in range(len(mine))]
                ratios[f"{name} C{c} rps / best python"] = paired_ratio([r.get("rps") for r in mine], best)
        for server, _ in servers:
            for c in (1, 4):
                ratios[f"{server.name} C{c} rps / native"] = paired_ratio(
                    [r.get("rps") for r in runs[(server.name, c)]], [r.get("rps") for r in runs[("native serial", c)]])
        self.results["server"] = {"table": table, "ratios": ratios, "native_self_report": native_final}

    # -- client ------------------------------------------------------------------------------

    def client_burst(self):
        s = self.s
        server, port = self.refserver("native serial (backlog 4096)", backlog=4096)
        server.wait_ready()
        # The native client of the same design (a thread and a fresh 1 MiB buffer per
        # transmission) shows what the design itself allows; it is context, not a target.
        kinds = ("velotrax", "threads", "asyncio", "native same design")
        runs = {k: [] for k in kinds}
        try:
            for rep in range(s.reps):
                for kind in rotated(kinds, rep):
                    if kind == "native same design":
                        argv = [self.tools["clientburst"], "--port", str(port), "--transmissions", str(s.burst)]
                    else:
                        argv = [PYTHON, str(BENCH / "clients.py"), "burst", kind, str(port), str(s.burst)]
                    data = run_json(argv, LOAD_CORE, 120)
                    self.note(f"client burst {kind}", data)
                    runs[kind].append(data)
            print("  client burst done", flush=True)
        finally:
            server.stop()
        rates = {k: [r.get("rate") if r.get("complete") else None for r in runs[k]] for k in kinds}
        best = [max(t or 0, a or 0) or None for t, a in zip(rates["threads"], rates["asyncio"])]
        self.results["client_burst"] = {
            "transmissions": s.burst,
            "table": {k: {"rate": median(rates[k]), "runs": runs[k]} for k in kinds},
            "ratios": {
                "velotrax / best python": paired_ratio(rates["velotrax"], best),
                "velotrax / threads": paired_ratio(rates["velotrax"], rates["threads"]),
                "velotrax / asyncio": paired_ratio(rates["velotrax"], rates["asyncio"]),
                "velotrax / native same design": paired_ratio(rates["velotrax"], rates["native same design"]),
                "native same design / best python": paired_ratio(rates["native same design"], best),
            },
        }

    # -- multicast ---------------------------------------------------------------------------

    def multicast(self):
        s = self.s
        out = {}
        for mode, kinds, count in (("send", ("broadcaster", "sendto"), s.datagrams_sent),
                                   ("drain", ("listener", "recvfrom"), s.datagrams_drained)):
            runs = {k: [] for k in kinds}
            for rep in range(s.reps):
                for kind in rotated(kinds, rep):
                    data = run_json([PYTHON, str(BENCH / "multicast.py"), mode, kind, str(count)], LOAD_CORE, 120)
                    self.note(f"multicast {mode} {kind}", data)
                    runs[kind].append(data)
            rates = {k: [r.get("rate") if r.get("complete", True) and not r.get("failed") else None for r in runs[k]]
                     for k in kinds}
            out[mode] = {
                "datagrams": count,
                "table": {k: {"rate": median(rates[k]), "runs": runs[k]} for k in kinds},
                "ratio": paired_ratio(rates[kinds[0]], rates[kinds[1]]),
            }
        print("  multicast done", flush=True)
        self.results["multicast"] = out

    # -- how cost grows ----------------------------------------------------------------------

    def server_sizes(self):
        """Server cost by request size (reply "pong") and by reply size (request "ping")."""
        s = self.s
        base = 40 if s.quick else 1000
        out = {"request": {}, "reply": {}}
        # One server pair for every request size; one pair per reply size.
        pairs = [("request", None, 4)] + [("reply", size, size) for size in s.reply_sizes]
        for axis, reply_size, reply_bytes in pairs:
            entries = [
                (f"velotrax reply {reply_bytes}", lambda n, b=reply_bytes: self.python_server(n, "velotrax-pre", b)),
                (f"native reply {reply_bytes}", lambda n, r=reply_size: self.refserver(n, reply_size=r)),
            ]
            (vx, vx_port), (nat, nat_port) = self.start_all(entries)
            try:
                warmup = min(5, s.requests_for(reply_bytes, base))
                self.loadgen(vx_port, warmup, 1, expect=reply_bytes)
                self.loadgen(nat_port, warmup, 1, expect=reply_bytes)
                sizes = s.request_sizes if axis == "request" else [reply_bytes]
                for size in sizes:
                    request_size = size if axis == "request" else 6
                    requests = s.requests_for(max(request_size, reply_bytes), base)
                    rows = {"velotrax": [], "native": []}
                    for rep in range(s.reps):
                        for kind in rotated(("velotrax", "native"), rep):
                            server, port = (vx, vx_port) if kind == "velotrax" else (nat, nat_port)
                            rows[kind].append(self.measure(server, port, requests, 1, request_size, reply_bytes))
                    out[axis][size] = self._size_row(rows, "us_per_exchange", "server_cpu_us")
            finally:
                vx.stop()
                nat.stop()
        print("  server cost table done", flush=True)
        self.results["server_sizes"] = out

    def client_sizes(self):
        """Client cost by request size (reply "pong") and by reply size (request "ping"); the
        largest reply is also the large-reply comparison."""
        s = self.s
        out = {"request": {}, "reply": {}}
        pairs = [("request", None, 4)] + [("reply", size, size) for size in s.reply_sizes]
        if s.large_reply not in s.reply_sizes:
            pairs.append(("reply", s.large_reply, s.large_reply))
        for axis, reply_size, reply_bytes in pairs:
            server, port = self.refserver(f"native reply {reply_bytes}", reply_size=reply_size)
            server.wait_ready()
            try:
                sizes = s.request_sizes if axis == "request" else [reply_bytes]
                for size in sizes:
                    request_size = size if axis == "request" else 6
                    count = s.client_exchanges_for(max(request_size, reply_bytes))
                    rows = {"velotrax": [], "python": [], "native": []}
                    for rep in range(s.reps):
                        for kind in rotated(("velotrax", "python", "native"), rep):
                            if kind == "native":
                                native = self.loadgen(port, max(count, 5), 1, request_size, reply_bytes)
                                self.note(f"client sequential native request={request_size} reply={reply_bytes}", native)
                                native["us_per_exchange"] = native.get("p50_us")
                                rows["native"].append(native)
                                continue
                            data = run_json([PYTHON, str(BENCH / "clients.py"), "sequential", kind, str(port), str(count),
                                             str(request_size), str(reply_bytes)], LOAD_CORE, 300)
                            self.note(f"client sequential {kind} request={request_size} reply={reply_bytes}", data)
                            if data.get("median_s") is not None:
                                data["us_per_exchange"] = data["median_s"] * 1e6
                            rows[kind].append(data)
                    out[axis][size] = self._size_row(rows, "us_per_exchange")
            finally:
                server.stop()
        print("  client cost table done", flush=True)
        self.results["client_sizes"] = out
        large = out["reply"][s.large_reply]
        self.results["large_reply"] = {
            "bytes": s.large_reply,
            "velotrax_s": large["velotrax"] / 1e6 if large["velotrax"] else None,
            "python_s": large["python"] / 1e6 if large["python"] else None,
            "ratio": large["ratios"]["velotrax vs python"],
        }

    @staticmethod
    def _size_row(rows, key, cpu_key=None):
        row = {kind: median([r.get(key) for r in runs]) for kind, runs in rows.items()}
        if cpu_key:
            row["cpu"] = {kind: median([r.get(cpu_key) for r in runs]) for kind, runs in rows.items()}
        # Times per exchange: the ratio is how many times faster velotrax is (above 1: faster).
        row["ratios"] = {f"velotrax vs {kind}": paired_ratio([r.get(key) for r in rows["velotrax"]],
                                                              [r.get(key) for r in runs], higher_is_better=False)
                         for kind, runs in rows.items() if kind != "velotrax"}
        row["runs"] = rows
        return row


# ---------------------------------------------------------------------------------------------
# Targets, table, files


def targets(results):
    srv = results["server"]["ratios"]
    out = []

    def add(name, value, limit, kind):
        met = None if value is None else (value >= limit if kind == ">=" else value <= limit if kind == "<=" else value > limit)
        out.append({"target": name, "value": value, "limit": limit, "kind": kind, "met": met})

    for variant in ("velotrax list(b'pong')", "velotrax precomputed"):
        add(f"Server C=1 req/s, {variant} / native serial", srv[f"{variant} C1 rps / native"], 0.95, ">=")
        add(f"Server C=1 req/s, {variant} / best Python peer", srv[f"{variant} C1 rps / best python"], 1.0, ">")
        add(f"Server C=1 CPU/request, {variant} / native serial", srv[f"{variant} C1 cpu / native"], 1.10, "<=")
    if "client_burst" in results:
        add(f"Client, {results['client_burst']['transmissions']} at once, velotrax / best Python peer",
            results["client_burst"]["ratios"]["velotrax / best python"], 1.0, ">=")
    if "large_reply" in results:
        add(f"Large reply {results['large_reply']['bytes'] // MiB} MiB, velotrax / recv loop + list()",
            results["large_reply"]["ratio"], 1.0, ">=")
    if "multicast" in results:
        add("Broadcaster.send / socket.sendto loop", results["multicast"]["send"]["ratio"], 1.0, ">=")
        add("Listener drain / Python recvfrom loop", results["multicast"]["drain"]["ratio"], 1.0, ">=")
    return out


def fmt(value, digits=0):
    if value is None:
        return "-"
    return f"{value:,.{digits}f}"


def size_label(size):
    if size >= MiB and size % MiB == 0:
        return f"{size // MiB} MiB"
    if size >= KiB and size % KiB == 0:
        return f"{size // KiB} KiB"
    return f"{size} B"


def render(results, settings):
    lines = []
    say = lines.append
    say(f"velotrax benchmarks ({'quick' if settings.quick else 'full'} run): medians of {settings.reps} "
        f"repetition(s) ({settings.server_reps} for the Server exchange), rows interleaved and rotated; "
        f"servers on core {SERVER_CORE}, load on core {LOAD_CORE}")
    say("")
    srv = results["server"]["table"]
    for c in (1, 4):
        say(f"Server, C = {c}, request \"ping\\r\\n\", reply \"pong\" ({settings.server_requests} requests a run)")
        say(f"  {'server':<26}{'req/s':>10}{'p50 us':>10}{'p99 us':>10}{'CPU us/req':>12}{'vs native':>11}")
        for name, row in srv.items():
            r = row[f"C{c}"]
            rel = results["server"]["ratios"].get(f"{name} C{c} rps / native")
            say(f"  {name:<26}{fmt(r['rps']):>10}{fmt(r['p50_us'], 1):>10}{fmt(r['p99_us'], 1):>10}"
                f"{fmt(r['server_cpu_us'], 1):>12}{fmt(rel, 2):>11}")
        say("")
    if "client_burst" in results:
        cb = results["client_burst"]
        say(f"Client, {cb['transmissions']} exchanges dispatched at once against the native server (exchanges/s)")
        for kind, row in cb["table"].items():
            say(f"  {kind:<26}{fmt(row['rate']):>10}")
        say(f"  (velotrax / native same design {fmt(cb['ratios']['velotrax / native same design'], 2)}; "
            f"native same design / best Python peer {fmt(cb['ratios']['native same design / best python'], 2)})")
        say("")
    if "multicast" in results:
        mc = results["multicast"]
        say(f"Multicast on loopback (datagrams/s): send {mc['send']['datagrams']}, drain {mc['drain']['datagrams']} queued")
        for mode in ("send", "drain"):
            for kind, row in mc[mode]["table"].items():
                say(f"  {mode + ' ' + kind:<26}{fmt(row['rate']):>10}")
        say("")
    if "server_sizes" in results:
        ss = results["server_sizes"]
        say("How the Server's cost grows (C = 1; us per exchange, server CPU us per exchange)")
        say(f"  {'':<20}{'velotrax':>11}{'native':>11}{'ratio':>8}{'CPU vx':>11}{'CPU nat':>11}")
        for axis, title in (("request", "request"), ("reply", "reply")):
            for size, row in ss[axis].items():
                say(f"  {title + ' ' + size_label(int(size)):<20}{fmt(row['velotrax'], 1):>11}{fmt(row['native'], 1):>11}"
                    f"{fmt(row['ratios']['velotrax vs native'], 2):>8}{fmt(row['cpu']['velotrax'], 1):>11}"
                    f"{fmt(row['cpu']['native'], 1):>11}")
        say("  (ratio: native time / velotrax time; 1.00 means as fast as the native server)")
        say("")
    if "client_sizes" in results:
        cs = results["client_sizes"]
        say("How the Client's cost grows (one exchange at a time; us per exchange until the callback has the list)")
        say(f"  {'':<20}{'velotrax':>12}{'python':>12}{'native':>12}{'vs python':>11}{'vs native':>11}")
        for axis in ("request", "reply"):
            for size, row in cs[axis].items():
                say(f"  {axis + ' ' + size_label(int(size)):<20}{fmt(row['velotrax'], 1):>12}{fmt(row['python'], 1):>12}"
                    f"{fmt(row['native'], 1):>12}{fmt(row['ratios']['velotrax vs python'], 2):>11}"
                    f"{fmt(row['ratios']['velotrax vs native'], 2):>11}")
        say("  (python: blocking socket, recv loop, list(data); native: the load generator, bytes only)")
        say("")
    say("Targets (ratios within one run)")
    say(f"  {'':<66}{'ratio':>8}  {'target':<8}{'':>7}")
    for t in results["targets"]:
        verdict = "-" if t["met"] is None else ("met" if t["met"] else "MISSED")
        say(f"  {t['target']:<66}{fmt(t['value'], 3):>8}  {t['kind'] + ' ' + format(t['limit'], '.2f'):<8} {verdict}")
    if results["problems"]:
        say("")
        say(f"Runs with errors: {len(results['problems'])} (details in the JSON file)")
        for p in results["problems"][:5]:
            r = p["result"]
            detail = r.get("failed") or r.get("first_error") or json.dumps({k: r.get(k) for k in ("errors", "bad_replies", "timed_out", "complete")})
            say(f"  {p['where']}: {detail}")
    return "\n".join(lines)


def chart(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 3, figsize=(17, 9.5))
    srv = results["server"]["table"]
    names = list(srv)
    short = [n.replace("velotrax ", "velotrax\n").replace(" accept", "\naccept") for n in names]
    colors = ["#1f77b4" if n.startswith("velotrax") else "#2ca02c" if n.startswith("native") else "#999999" for n in names]

    ax = axes[0][0]
    width = 0.4
    for i, c in enumerate((1, 4)):
        values = [srv[n][f"C{c}"]["rps"] or 0 for n in names]
        ax.bar([x + (i - 0.5) * width for x in range(len(names))], values, width, label=f"C = {c}",
               color=colors, alpha=1.0 if c == 1 else 0.55, edgecolor="black", linewidth=0.5)
    ax.set_xticks(range(len(names)), short, fontsize=7)
    ax.set_title("Server: requests/s (solid C = 1, light C = 4)")
    ax.grid(axis="y", alpha=0.3)

    ax = axes[0][1]
    values = [srv[n]["C1"]["server_cpu_us"] or 0 for n in names]
    ax.bar(range(len(names)), values, color=colors, edgecolor="black", linewidth=0.5)
    ax.set_xticks(range(len(names)), short, fontsize=7)
    ax.set_title("Server: CPU us per request (C = 1, all its threads)")
    ax.grid(axis="y", alpha=0.3)

    ax = axes[0][2]
    tg = results["targets"]
    labels = [t["target"].replace("velotrax ", "").replace(", ", "\n", 1) for t in tg]
    values = [t["value"] or 0 for t in tg]
    bar_colors = ["#2ca02c" if t["met"] else "#d62728" for t in tg]
    ax.barh(range(len(tg)), values, color=bar_colors)
    for i, t in enumerate(tg):
        ax.plot([t["limit"], t["limit"]], [i - 0.4, i + 0.4], color="black", linewidth=2)
    ax.set_yticks(range(len(tg)), labels, fontsize=6)
    ax.invert_yaxis()
    ax.set_title("Targets: ratio (bar) against its limit (black line)")
    ax.grid(axis="x", alpha=0.3)

    palette = {"velotrax": "#1f77b4", "native": "#2ca02c", "python": "#7f7f7f"}

    def size_plot(ax, table, kinds, title):
        for axis, marker, style in (("request", "o", "-"), ("reply", "s", "--")):
            rows = table.get(axis, {})
            sizes = [int(s) for s in rows]
            for kind in kinds:
                ys = [rows[s][kind] for s in rows]
                if any(y for y in ys):
                    ax.plot(sizes, ys, style, marker=marker, color=palette[kind], label=f"{kind}, by {axis} size")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xlabel("bytes")
        ax.set_ylabel("us per exchange")
        ax.set_title(title)
        ax.grid(alpha=0.3, which="both")
        ax.legend(fontsize=7)

    if "server_sizes" in results:
        size_plot(axes[1][0], results["server_sizes"], ["velotrax", "native"],
                  "Server: time per exchange by size (C = 1)")
    if "client_sizes" in results:
        size_plot(axes[1][1], results["client_sizes"], ["velotrax", "python", "native"],
                  "Client: time per exchange by size")

    ax = axes[1][2]
    groups = []
    if "client_burst" in results:
        cb = results["client_burst"]["table"]
        groups.append((f"Client x{results['client_burst']['transmissions']}", cb["velotrax"]["rate"],
                       max(cb["threads"]["rate"] or 0, cb["asyncio"]["rate"] or 0)))
    if "multicast" in results:
        mc = results["multicast"]
        groups.append(("Broadcaster", mc["send"]["table"]["broadcaster"]["rate"], mc["send"]["table"]["sendto"]["rate"]))
        groups.append(("Listener", mc["drain"]["table"]["listener"]["rate"], mc["drain"]["table"]["recvfrom"]["rate"]))
    if groups:
        ax.bar([i - 0.2 for i in range(len(groups))], [g[1] or 0 for g in groups], 0.4, label="velotrax", color="#1f77b4")
        ax.bar([i + 0.2 for i in range(len(groups))], [g[2] or 0 for g in groups], 0.4, label="best Python peer",
               color="#999999")
        ax.set_xticks(range(len(groups)), [g[0] for g in groups])
        ax.set_yscale("log")
        ax.set_title("Per second: exchanges (Client) and datagrams")
        ax.legend(fontsize=7)
        ax.grid(axis="y", alpha=0.3, which="both")

    fig.suptitle("velotrax benchmarks: medians of interleaved runs, loopback, one core for servers, one for load")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one repetition with small counts (a smoke run)")
    parser.add_argument("--reps", type=int, default=0, help="repetitions per figure (default 5, quick 1)")
    parser.add_argument("--server-reps", type=int, default=0,
                        help="repetitions for the Server exchange (default 9, quick as --reps)")
    parser.add_argument("--out", default=str(BENCH / "results"), help="directory for the JSON and PNG files")
    parser.add_argument("--only", default="", help="comma-separated parts: server,client,multicast,sizes")
    args = parser.parse_args()
    settings = Settings(args.quick, args.reps, args.server_reps)
    parts = set(filter(None, args.only.split(","))) or {"server", "client", "multicast", "sizes"}
    if "server" not in parts:
        parser.error("--only must include server: every target table starts from it")

    began = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="velotrax-bench-") as logdir:
        bench = Bench(settings, logdir)
        print(f"benchmarking (servers on core {SERVER_CORE}, load on core {LOAD_CORE}) ...", flush=True)
        bench.server_exchange()
        if "client" in parts:
            bench.client_burst()
        if "multicast" in parts:
            bench.multicast()
        if "sizes" in parts:
            bench.server_sizes()
            bench.client_sizes()
    results = bench.results
    results["targets"] = targets(results)
    results["problems"] = bench.problems
    results["settings"] = {k: v for k, v in vars(settings).items()}
    results["machine"] = {
        "kernel": platform.release(), "python": platform.python_version(), "cpus": os.cpu_count(),
        "server_core": SERVER_CORE, "load_core": LOAD_CORE, "load_average": os.getloadavg(),
        "seconds": round(time.monotonic() - began, 1), "date": time.strftime("%Y-%m-%d %H:%M:%S %z"),
    }

    text = render(results, settings)
    print()
    print(text)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    stem = "quick" if settings.quick else "latest"
    results["table"] = text
    (out / f"{stem}.json").write_text(json.dumps(results, indent=1, default=str) + "\n")
    chart(results, out / f"{stem}.png")
    print(f"\nwrote {out / (stem + '.json')} and {out / (stem + '.png')} in {results['machine']['seconds']} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
