"""A/B benchmark: the working tree's module (build/) against the module of another commit, side by
side in the same interleaved repetitions, and the system calls each makes per exchange.

    python3.14 bench/ab.py --old build-ab/COMMIT [--label REF] [--quick] [--reps N]

tools/devenv bench --against REF builds the old module into build-ab/COMMIT/ and runs this in the
private network namespace. measure.py starts and measures the programs, report.py's ratios and
cells make the tables: every ratio is new / old within one repetition, between runs next to each
other, shown as the median over the repetitions with its spread.
"""

import argparse
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import measure
import report
from measure import BURST, REQUEST_SIZE, ROOT, SEND, KiB, MiB, Key

SIDES = ("new", "old")
SYSCALLS = "syscalls"
PEER_KINDS = "peer kinds"  # the Server at C = 1 against the native server of its design, by peer
# How the load generator's connections behave in the counted pass, by the name in the table.
PEERS = {"well-behaved": "normal", "half-closing": "half-close", "late byte": "late-byte", "shutdown first": "shutdown"}
POLITE, LATE_BYTE = "well-behaved", "late byte"
BURST_SIZE = 1000


class ABBench(measure.Bench):
    # Everything the A/B run builds stays under build-ab/.
    native_dir = ROOT / "build-ab" / "bench"
    native_tools = ("loadgen", "refserver", "syscount")

    def __init__(self, settings, logdir, old):
        super().__init__(settings, logdir)
        self.modules = {"new": ROOT / "build", "old": Path(old).resolve()}
        self.any_core = ",".join(map(str, sorted(os.sched_getaffinity(0))))

    def env_for(self, name):
        return measure.child_env(self.modules.get(name, ROOT / "build"))

    def module_file(self, side):
        """Where side's velotrax is imported from, to show that each side runs its own."""
        done = subprocess.run([measure.PYTHON, "-c", "import velotrax; print(velotrax.__file__)"], capture_output=True,
                              text=True, timeout=60, env=self.env_for(side), check=True)
        return Path(done.stdout.strip()).resolve().relative_to(ROOT)

    def server(self, counts):
        """The Server at C = 1, reply "pong", by request size: {size: exchanges a run}."""
        self.serve_and_load(REQUEST_SIZE, dict.fromkeys(SIDES, "velotrax-pre"), tuple(counts), self.s.reps,
                            lambda size: {"requests": counts[size], "request_size": size},
                            warmup=self.s.warmup_requests)

    def client(self, n, limit=15):
        """n transmissions at once against the fewest-calls native server, every process free to
        run on any core."""
        started = self.start_servers({"native": "native-fewest"}, backlog=4096, core=self.any_core)
        port = started["native"][1]
        try:
            for rep in range(self.s.reps):
                for side in measure.rotated(SIDES, rep):
                    argv = self.python("clients.py", "burst", "velotrax", port, n, limit)
                    data = measure.run_json(argv, self.any_core, limit + 60, self.env_for(side))
                    self.record(Key(BURST, n, side), data)
        finally:
            self.stop_servers(started)

    def broadcaster(self, n):
        """Broadcaster.send, n datagrams back to back."""
        for rep in range(self.s.reps):
            for side in measure.rotated(SIDES, rep):
                argv = self.python("multicast.py", "send", "broadcaster", n)
                self.record(Key(SEND, n, side), measure.run_json(argv, self.load_core, 120, self.env_for(side)))

    def peer_kinds(self, n):
        """The Server's CPU per exchange at C = 1, "ping\\r\\n" for "pong", for each peer behaviour,
        both sides and the native server of the same design loaded in turn by the same peer. The
        native server closes on a late byte, which resets the reply: that peer is not run on it."""
        servers = {"new": "velotrax-pre", "old": "velotrax-pre", "native": "native-same"}
        self.serve_and_load(PEER_KINDS, servers, tuple(PEERS), self.s.reps,
                            lambda peer: {"requests": n, "peer": PEERS[peer]}, warmup=self.s.warmup_requests,
                            skip=lambda name, peer: name == "native" and peer == LATE_BYTE, turn_params=True)

    def syscalls(self, n, warmup):
        """The Server's system calls per exchange at C = 1, "ping\\r\\n" for "pong", for each peer
        behaviour: counted by the preloaded syscount library between two snapshots, so that start-up
        and a warm-up of each behaviour stay out."""
        for side in SIDES:
            out = Path(self.logdir) / f"syscount-{side}.json"
            env = {**self.env_for(side), "LD_PRELOAD": self.tools["syscount"], "SYSCOUNT_OUT": str(out)}
            port = next(self.ports)
            server = measure.Background(side, self.python("servers.py", "velotrax-pre", port), self.server_core,
                                        self.logdir, env=env)
            try:
                server.wait_ready()
                for peer, how in PEERS.items():
                    self.loadgen(port, warmup, peer=how)
                    before = settled(server.proc.pid, out)
                    with KernelCount(server.proc.pid) as kernel:
                        data = self.loadgen(port, n, peer=how)
                        time.sleep(0.2)  # the last exchange's end
                    after = settled(server.proc.pid, out)
                    if data.get("completed"):
                        data["calls"] = {name: (after[name] - before[name]) / data["completed"]
                                         for name in after if after[name] != before[name]}
                        if kernel.total is not None:
                            data["kernel_calls"] = kernel.total / data["completed"]
                    self.record(Key(f"{SYSCALLS}, {peer}", n, side), data)
            finally:
                self.stop_servers({side: (server, port)})


class KernelCount:
    """The system calls that process pid makes meanwhile, all its threads and every call, counted
    in the kernel by perf: the check on the preloaded counter, which sees only the module's own
    calls (total stays None without perf). One tracepoint, raw_syscalls:sys_enter, and not one per
    call (syscalls:sys_enter_*): perf switches each of a thread's events out and in with the
    thread, and some 350 of them added tens of microseconds to each exchange, enough to change
    how an exchange whose end depends on timing ends (80be419's worker then made one poll an
    exchange instead of two)."""

    def __init__(self, pid):
        self.pid, self.total, self.proc = pid, None, None

    def __enter__(self):
        if shutil.which("perf") is None:
            return self
        control, self.control = os.pipe()
        self.acks, ack = os.pipe()
        # Started with its events off, and switched on and off through its control pipe, so
        # that the count covers the exchanges and not perf's own start.
        self.proc = subprocess.Popen(["perf", "stat", "-x,", "-D", "-1", "-e", "raw_syscalls:sys_enter", "--control",
                                      f"fd:{control},{ack}", "-p", str(self.pid)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, pass_fds=(control, ack))
        os.close(control)
        os.close(ack)
        if not self.command("enable"):
            self.finish()
        return self

    def command(self, word, limit=10.0):
        """Sends perf a control command; whether it acknowledged it within limit seconds."""
        os.write(self.control, word.encode() + b"\n")
        if not select.select([self.acks], [], [], limit)[0]:
            return False
        return os.read(self.acks, 64).startswith(b"ack")

    def __exit__(self, *exc):
        if self.proc is not None:
            counted = self.command("disable")
            text = self.finish()
            if counted:
                for line in text.splitlines():
                    fields = line.split(",")
                    if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter" and fields[0].isdigit():
                        self.total = int(fields[0])
        return False

    def finish(self):
        """Ends perf; what it wrote on its way out."""
        proc, self.proc = self.proc, None
        proc.send_signal(signal.SIGINT)
        try:
            text = proc.communicate(timeout=10)[1]
        except subprocess.TimeoutExpired:
            proc.kill()
            text = proc.communicate()[1]
        os.close(self.control)
        os.close(self.acks)
        return text


def snapshot(pid, path, limit=5.0):
    """The counts that the syscount library in process pid writes when it gets SIGUSR1."""
    path.unlink(missing_ok=True)
    os.kill(pid, signal.SIGUSR1)
    deadline = time.monotonic() + limit
    while not path.exists():
        if time.monotonic() > deadline:
            raise RuntimeError(f"process {pid} wrote no counts to {path}")
        time.sleep(0.005)
    counts = json.loads(path.read_text())
    if not counts["module_loaded"]:
        raise RuntimeError(f"process {pid} has not loaded velotrax")
    return counts["calls"]


def settled(pid, path, tries=50):
    """The counts once the server is idle again: its last exchange may still be closing after the
    load generator is done, so two snapshots 50 ms apart must agree."""
    last = snapshot(pid, path)
    for _ in range(tries):
        time.sleep(0.05)
        now = snapshot(pid, path)
        if now == last:
            return now
        last = now
    raise RuntimeError(f"the counts of process {pid} kept changing")


# ---------------------------------------------------------------------------------------------
# Tables


def ratio_cell(results, new, old, metric):
    """new/old as report.ratio takes it; "-" unless every repetition has both figures above 0,
    since a median of 0 (faults) would otherwise stand beside the ratio of the runs that had some."""
    figures = report.values(results, new, metric) + report.values(results, old, metric)
    return report.times(report.ratio(results, new, (old,), metric)) if figures and all(figures) else "-"


def ab_table(results, rows):
    """rows: (label, part, param, rate metric, CPU metric, faults metric)."""
    header = ["", "rate new", "rate old", "new/old", "CPU us new", "CPU us old", "new/old", "faults new", "faults old",
              "new/old"]
    lines = []
    for label, part, param, *metrics in rows:
        new, old = Key(part, param, "new"), Key(part, param, "old")
        if new not in results.runs:
            continue
        cells = [label]
        for metric, digits in zip(metrics, (0, 1, 2)):
            cells += [report.num(report.stat(results, new, metric).median, digits),
                      report.num(report.stat(results, old, metric).median, digits),
                      ratio_cell(results, new, old, metric)]
        lines.append(cells)
    return report.grid("New against old (medians; new/old: the median of the ratios within each repetition, ± half"
                       " their range)", header, lines,
                       "rate: requests, exchanges or datagrams per second; CPU: us per exchange of the server, or of"
                       " the client or sending process, all threads; faults: minor page faults per exchange of the"
                       " same process; - where a run of either side had 0")


def peer_table(results, n):
    header = ["peer", "rate new", "rate old", "rate native", "CPU us new", "CPU us old", "CPU us native",
              "new / native", "new / old", f"new / new {POLITE}"]
    lines = []
    for peer in PEERS:
        key = {side: Key(PEER_KINDS, peer, side) for side in ("new", "old", "native")}
        if key["new"] not in results.runs:
            continue
        lines.append([peer, *(report.num(report.stat(results, key[s], "rps").median) for s in key),
                      *(report.num(report.stat(results, key[s], "server_cpu_us").median, 1) for s in key),
                      ratio_cell(results, key["new"], key["native"], "server_cpu_us"),
                      ratio_cell(results, key["new"], key["old"], "server_cpu_us"),
                      ratio_cell(results, key["new"], Key(PEER_KINDS, POLITE, "new"), "server_cpu_us")])
    return report.grid(f"The Server's CPU per exchange by peer: C = 1, \"ping\\r\\n\" for \"pong\", {n} exchanges a"
                       " run (medians; ratios: the median of those within each repetition, ± half their range)",
                       header, lines, "native: the native server of the same design (bench/native/refserver.cpp"
                       " --mode same), which neither shuts down nor lingers, and is not run with the late byte, whose reply"
                       " its close would reset; CPU: us per exchange of the server"
                       " process, all threads")


def syscall_table(results, n, warmup):
    columns = [(peer, side) for peer in PEERS for side in SIDES]
    calls, kernel = {}, {}
    for peer, side in columns:
        runs = results.runs.get(Key(f"{SYSCALLS}, {peer}", n, side), [{}])
        calls[peer, side] = runs[-1].get("calls")
        kernel[peer, side] = runs[-1].get("kernel_calls")
    names = sorted({name for counted in calls.values() if counted for name in counted})

    def cell(counted, name=None):
        if counted is None:
            return "-"
        return f"{counted.get(name, 0) if name else sum(counted.values()):.2f}"

    rows = [[name, *(cell(calls[col], name) for col in columns)] for name in names]
    rows.append(["total", *(cell(calls[col]) for col in columns)])
    rows.append(["in the kernel", *("-" if kernel[col] is None else f"{kernel[col]:.2f}" for col in columns)])
    header = ["call", *(f"{peer} {side}" if side == "new" else side for peer, side in columns)]
    return report.grid(f"System calls per exchange made by the module: Server, C = 1, \"ping\\r\\n\" for \"pong\","
                       f" {n} exchanges after {warmup} uncounted", header, rows,
                       "well-behaved: sends the request, reads the reply to its end, closes; half-closing: sends"
                       " \"ping\\r\\n\" and shuts down its sending side; late byte: sends one byte more once the"
                       " reply begins; shutdown first: sends \"ping\" and shuts down its sending"
                       " side, which frames the request; in the kernel: every call of the server process over the"
                       " same exchanges, counted by perf (raw_syscalls:sys_enter), which total should match")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--old", required=True, help="the folder holding the old module (build-ab/COMMIT)")
    parser.add_argument("--label", default="", help="what to call the old module (the git ref)")
    parser.add_argument("--quick", action="store_true", help="small counts (a smoke run)")
    parser.add_argument("--reps", type=int, default=0, help="repetitions per row (default 9, quick 3)")
    args = parser.parse_args()
    old = Path(args.old)
    if not list(old.glob("velotrax*.so")):
        parser.error(f"no velotrax module in {old}")
    reps = args.reps or (3 if args.quick else 9)
    settings = measure.Settings.make(args.quick, reps, reps)
    # Exchanges a run, by request size.
    counts = ({6: 200, 16 * KiB: 100, MiB: 10, 4 * MiB: 3} if args.quick
              else {6: 2000, 16 * KiB: 1000, MiB: 100, 4 * MiB: 30})
    counted = 200 if args.quick else 2000

    began = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="velotrax-ab-") as logdir:
        bench = ABBench(settings, logdir, old)
        files = {side: bench.module_file(side) for side in SIDES}
        if files["new"] == files["old"]:
            sys.exit(f"both sides import {files['new']}")
        print(f"A/B: new = working tree ({files['new']}), old = {args.label or old.name} ({files['old']}); "
              f"{reps} interleaved repetition(s); servers on core {bench.server_core}, load on core {bench.load_core}",
              flush=True)
        steps = [("server", lambda: bench.server(counts)), ("client", lambda: bench.client(BURST_SIZE)),
                 ("broadcaster", lambda: bench.broadcaster(settings.datagrams_sent)),
                 ("peer kinds", lambda: bench.peer_kinds(counted)),
                 ("system calls", lambda: bench.syscalls(counted, settings.warmup_requests))]
        for name, step in steps:
            started = time.monotonic()
            step()
            print(f"  {name}: {time.monotonic() - started:.0f} s", flush=True)
    results = bench.results
    rows = [("Server C=1, " + ("\"ping\\r\\n\"" if size == 6 else f"{report.size_label(size)} request"), REQUEST_SIZE,
             size, "rps", "server_cpu_us", "server_faults") for size in counts]
    rows += [(f"Client, {BURST_SIZE} at once", BURST, BURST_SIZE, "rate", "cpu_us", "faults"),
             ("Broadcaster.send", SEND, settings.datagrams_sent, "rate", "cpu_us", "faults")]
    lines = ["", *ab_table(results, rows), *peer_table(results, counted),
             *syscall_table(results, counted, settings.warmup_requests)]
    if results.problems:
        lines.append(f"Runs with errors: {len(results.problems)}")
        lines += [f"  {p.get('part', '')} {p.get('subject', p.get('server', ''))}: {json.dumps(p['result'])[:200]}"
                  for p in results.problems[:5]]
    print("\n".join(lines).rstrip())
    out = ROOT / "build-ab" / ("ab-quick.json" if args.quick else "ab.json")
    saved = {**results.to_json(), "label": args.label, "modules": {side: str(f) for side, f in files.items()},
             "seconds": round(time.monotonic() - began, 1)}
    out.write_text(json.dumps(saved, indent=1) + "\n")
    print(f"wrote {out.relative_to(ROOT)} in {time.monotonic() - began:.0f} s")
    return 1 if results.problems else 0


if __name__ == "__main__":
    sys.exit(main())
