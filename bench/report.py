"""Tables, targets and the chart from what measure.py collected. Every figure is the median of
the repetitions; every ratio is taken within each repetition, between rows that ran next to each
other, and shown as the median of those ratios with their spread.

    python3.14 bench/report.py RESULTS.json [--chart OUT.png]

prints the tables of a saved run again (and draws its chart).
"""

import argparse
import json
import statistics
from dataclasses import dataclass
from functools import partial

from measure import (BURST, CLIENT_REPLY, CLIENT_REQUEST, DRAIN, EXCHANGE, LATENCY, REPLY_SIZE, REQUEST_SIZE,
                     SEND, KiB, MiB, Key, Results)


@dataclass(frozen=True)
class Stat:
    median: float | None = None
    low: float | None = None
    high: float | None = None

    @classmethod
    def of(cls, values):
        values = [v for v in values if v is not None]
        return cls(statistics.median(values), min(values), max(values)) if values else cls()

    @property
    def spread(self):
        """Half the range of the repetitions, as a share of the median."""
        return (self.high - self.low) / 2 / self.median if self.median else None


def values(results, key, metric):
    """One value per repetition, in order; None where the program measuring it failed. A run
    that ran out of time keeps its value (a rate counts only what arrived), and is listed among
    the problems."""
    return [None if r.get("failed") else r.get(metric) for r in results.runs.get(key, [])]


def stat(results, key, metric):
    return Stat.of(values(results, key, metric))


def ratio(results, mine, peers, metric, higher_is_better=True):
    """mine / peer within each repetition, the peer being whichever of peers did best in it."""
    best = max if higher_is_better else min
    theirs = [values(results, peer, metric) for peer in peers]
    ratios = []
    for i, a in enumerate(values(results, mine, metric)):
        bs = [column[i] for column in theirs if i < len(column) and column[i]]
        if a and bs:
            ratios.append(a / best(bs))
    return Stat.of(ratios)


@dataclass(frozen=True)
class Goal:
    label: str
    mine: Key
    peers: tuple
    metric: str
    op: str  # ">=" where more is better (rates), "<=" where less is (times, CPU)
    limit: float

    def check(self, results):
        # Without peers the goal bounds the figure itself, not a ratio.
        r = (ratio(results, self.mine, self.peers, self.metric, self.op == ">=") if self.peers
             else stat(results, self.mine, self.metric))
        met = None if r.median is None else r.median >= self.limit if self.op == ">=" else r.median <= self.limit
        return {"target": self.label, "ratio": r.median, "low": r.low, "high": r.high, "op": self.op,
                "limit": self.limit, "met": met, "figure": not self.peers}


def goals(settings):
    def goal(label, part, param, mine, peers, metric, op, limit):
        return Goal(label, Key(part, param, mine), tuple(Key(part, param, p) for p in peers), metric, op, limit)

    out = []
    for name in ("velotrax list(b'pong')", "velotrax precomputed"):
        out += [goal(f"Server C=1 req/s, {name} / blocking accept", EXCHANGE, 1, name, ["blocking accept"],
                     "rps", ">=", 1.05),
                goal(f"Server C=1 req/s, {name} / native fewest calls", EXCHANGE, 1, name, ["native fewest calls"],
                     "rps", ">=", 0.95),
                goal(f"Server C=1 CPU/request, {name} / native same design", EXCHANGE, 1, name,
                     ["native same design"], "server_cpu_us", "<=", 1.0)]
    out += [goal(f"Server request {size_label(size)} req/s, velotrax / blocking accept", REQUEST_SIZE, size,
                 "velotrax", ["blocking accept"], "rps", ">=", 1.0)
            for size in (16 * KiB, MiB, 4 * MiB) if size in settings.request_sizes]
    out += [goal(f"Server request {size_label(size)} minor faults/request, velotrax", REQUEST_SIZE, size,
                 "velotrax", [], "server_faults", "<=", 8.0)
            for size in (MiB, 4 * MiB) if size in settings.request_sizes]
    out += [goal(f"Client, {n} at once, velotrax / best Python peer", BURST, n, "velotrax", ["threads", "asyncio"],
                 "rate", ">=", 1.0) for n in settings.bursts[1:]]
    large = settings.reply_sizes[-1]
    out += [goal(f"Client reply {size_label(large)}, velotrax / recv loop + list()", CLIENT_REPLY, large,
                 "velotrax", ["python"], "rate", ">=", 1.05),
            goal("Broadcaster.send / best Python send loop", SEND, settings.datagrams_sent, "broadcaster",
                 ["connected", "sendto"], "rate", ">=", 1.0),
            goal("Listener drain / Python recvfrom loop", DRAIN, settings.datagrams_drained, "listener",
                 ["recvfrom"], "rate", ">=", 1.0)]
    out += [goal(f"Multicast latency {q}, Listener / recvfrom loop", LATENCY, settings.latency_datagrams, "listener",
                 ["recvfrom"], f"{q}_us", "<=", 2.0) for q in ("p50", "p99")]
    return out


def targets(results):
    """The goals of the parts that ran, checked."""
    return [g.check(results) for g in goals(results.settings) if g.mine in results.runs]


# ---------------------------------------------------------------------------------------------
# Tables


def params(results, part):
    return sorted({key.param for key in results.runs if key.part == part})


def subjects(results, part):
    return list(dict.fromkeys(key.subject for key in results.runs if key.part == part))


def num(value, digits=0):
    return "-" if value is None else f"{value:,.{digits}f}"


def pct(share):
    return "-" if share is None else f"{share:.0%}"


def times(stat_):
    """ratio cell: the median ratio and half its spread."""
    return "-" if stat_.median is None else f"{stat_.median:.2f} ±{stat_.spread:.0%}"


def size_label(size):
    for unit, name in ((MiB, "MiB"), (KiB, "KiB")):
        if size >= unit and size % unit == 0:
            return f"{size // unit} {name}"
    return f"{size} B"


def us(rate):
    return None if not rate else 1e6 / rate


def grid(title, header, rows, note=""):
    widths = [max(len(row[i]) for row in (header, *rows)) for i in range(len(header))]
    lines = [title]
    for row in (header, *rows):
        lines.append("  " + row[0].ljust(widths[0]) + "".join(c.rjust(w + 2) for c, w in zip(row[1:], widths[1:])))
    return lines + ([f"  ({note})"] if note else []) + [""]


def exchange_table(results, c):
    header = ["server", "req/s", "±", "p50 us", "p99 us", "CPU us/req", "faults/req", "/ blocking accept",
              "/ native fewest"]
    rows = []
    for name in subjects(results, EXCHANGE):
        key = Key(EXCHANGE, c, name)
        rps = stat(results, key, "rps")
        rows.append([name, num(rps.median), pct(rps.spread), num(stat(results, key, "p50_us").median, 1),
                     num(stat(results, key, "p99_us").median, 1), num(stat(results, key, "server_cpu_us").median, 1),
                     num(stat(results, key, "server_faults").median, 1),
                     *(times(ratio(results, key, (Key(EXCHANGE, c, peer),), "rps"))
                       for peer in ("blocking accept", "native fewest calls"))])
    s = results.settings
    return grid(f"Server, C = {c}, request \"ping\\r\\n\", reply \"pong\" ({s.server_requests} requests a run)",
                header, rows)


def size_table(results, part, title, columns, cpu=(), faults=(), note=""):
    """Time per exchange by size for each (subject, label) of columns, the server's CPU for those
    in cpu, the minor page faults per exchange of the process that serves (or transmits) for those
    in faults, and the first subject's speed against each of the others."""
    if not params(results, part):
        return []
    (mine, mine_label), *peers = columns
    server = part in (REQUEST_SIZE, REPLY_SIZE)
    header = [part, *(f"{label} us" for _, label in columns), *(f"CPU {label}" for _, label in cpu),
              *(f"faults {label}" for _, label in faults), *(f"{mine_label} / {label}" for _, label in peers)]
    metric = "rps" if server else "rate"
    rows = []
    for size in params(results, part):
        key = partial(Key, part, size)
        rows.append([size_label(size), *(num(us(stat(results, key(s), metric).median), 1) for s, _ in columns),
                     *(num(stat(results, key(s), "server_cpu_us").median, 1) for s, _ in cpu),
                     *(num(stat(results, key(s), "server_faults" if server else "faults").median, 1)
                       for s, _ in faults),
                     *(times(ratio(results, key(mine), (key(s),), metric)) for s, _ in peers)])
    return grid(title, header, rows, note)


def burst_table(results):
    rows = []
    python = [s for s in subjects(results, BURST) if not s.startswith("native")]
    for n in params(results, BURST):
        key = partial(Key, BURST, n)
        rows.append([str(n), *(num(stat(results, key(s), "rate").median) for s in subjects(results, BURST)),
                     *(num(stat(results, key(s), "faults").median, 1) for s in python),
                     times(ratio(results, key("velotrax"), (key("threads"), key("asyncio")), "rate")),
                     times(ratio(results, key("velotrax"), (key("native same design"),), "rate"))])
    header = ["at once", *subjects(results, BURST), *(f"faults {s}" for s in python), "velotrax / best Python",
              "velotrax / native"]
    return grid("Client, transmissions dispatched at once against the native server (exchanges/s)", header, rows,
                "faults: the client process's minor page faults per exchange; native: the same design in C++, a"
                " thread per exchange; context, not a peer")


def multicast_tables(results):
    lines = []
    rows = []
    for part, mine, peers in ((SEND, "broadcaster", ("connected", "sendto")), (DRAIN, "listener", ("recvfrom",))):
        for n in params(results, part):
            for name in (mine, *peers):
                if Key(part, n, name) not in results.runs:
                    continue
                rate = stat(results, Key(part, n, name), "rate")
                best = tuple(Key(part, n, peer) for peer in peers)
                cell = times(ratio(results, Key(part, n, mine), best, "rate")) if name == mine else ""
                rows.append([f"{part} {name}", str(n), num(rate.median), pct(rate.spread), cell])
    if rows:
        lines += grid("Multicast on loopback, datagrams/s", ["", "datagrams", "rate", "±", "velotrax / best Python"],
                      rows, "send: back to back (connected: a socket connected to the group, socket.send); drain:"
                      " all queued first, then taken")
    for n in params(results, LATENCY):
        key = partial(Key, LATENCY, n)
        rows = [[name, *(num(stat(results, key(name), q).median) for q in ("p50_us", "p99_us", "max_us"))]
                for name in ("listener", "recvfrom")]
        rows.append(["listener / recvfrom", *(times(ratio(results, key("listener"), (key("recvfrom"),), q, False))
                                              for q in ("p50_us", "p99_us")), ""])
        lines += grid(f"Multicast latency: {n} datagrams one at a time, 2-20 ms apart (us from sendto to the callback)",
                      ["", "p50", "p99", "max"], rows)
    return lines


def targets_table(checked):
    rows = [[t["target"], num(t["ratio"], 3), f"{num(t['low'], 2)}-{num(t['high'], 2)}",
             f"{t['op']} {t['limit']:.2f}", {None: "-", True: "met", False: "MISSED"}[t["met"]]] for t in checked]
    return grid("Targets (ratios within one run, or a figure itself: median, and the range over repetitions)",
                ["", "ratio", "range", "target", ""], rows)


def render(results, checked):
    s, m = results.settings, results.machine
    lines = [f"velotrax benchmarks ({'quick' if s.quick else 'full'} run): medians of {s.reps} repetition(s) "
             f"({s.server_reps} for the Server exchange), rows interleaved and rotated; servers on core "
             f"{m.get('server_core')}, load on core {m.get('load_core')}", ""]
    for c in params(results, EXCHANGE):
        lines += exchange_table(results, c)
    lines += size_table(results, REQUEST_SIZE, "How the Server's cost grows with the request (C = 1, reply \"pong\")",
                        [("velotrax", "velotrax"), ("blocking accept", "blocking"), ("native same design", "native")],
                        cpu=[("velotrax", "velotrax"), ("native same design", "native")],
                        faults=[("velotrax", "velotrax"), ("blocking accept", "blocking"), ("native same design", "native")],
                        note="us per exchange; CPU: the server's us per exchange; faults: the server's minor page"
                             " faults per exchange; ratios of exchanges/s")
    lines += size_table(results, REPLY_SIZE, "How the Server's cost grows with the reply (C = 1, request \"ping\")",
                        [("velotrax", "velotrax"), ("native same design", "native")],
                        cpu=[("velotrax", "velotrax"), ("native same design", "native")],
                        faults=[("velotrax", "velotrax"), ("native same design", "native")])
    lines += burst_table(results) if params(results, BURST) else []
    for part, what in ((CLIENT_REQUEST, "request (reply \"pong\")"), (CLIENT_REPLY, "reply (request \"ping\")")):
        lines += size_table(results, part, f"How the Client's cost grows with the {what}, one exchange at a time",
                            [("velotrax", "velotrax"), ("python", "python"), ("native", "native")],
                            faults=[("velotrax", "velotrax"), ("python", "python")],
                            note="us until the callback has the list; faults: the client process's minor page faults"
                                 " per exchange (median); python: blocking socket, recv loop, list(data); native: the"
                                 " load generator, bytes only")
    lines += multicast_tables(results)
    lines += targets_table(checked)
    if results.problems:
        lines.append(f"Runs with errors: {len(results.problems)} (details in the JSON file)")
        for p in results.problems[:5]:
            r = p["result"]
            where = " ".join(str(p.get(k, "")) for k in ("part", "param", "subject", "server")).strip()
            lines.append(f"  {where}: {r.get('failed') or r.get('first_error') or json.dumps(r)[:200]}")
    return "\n".join(lines).rstrip() + "\n"


# ---------------------------------------------------------------------------------------------
# Chart

VELOTRAX, NATIVE, PYTHON_PEER = "#1f77b4", "#2ca02c", "#999999"


def color(subject):
    return VELOTRAX if subject.startswith(("velotrax", "listener", "broadcaster")) else \
        NATIVE if subject.startswith("native") else PYTHON_PEER


def chart(results, checked, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(3, 3, figsize=(18, 14))
    (server_rps, server_cpu, by_request), (by_reply, client_sizes, bursts), (latency, datagrams, goals_) = axes

    names = subjects(results, EXCHANGE)
    short = [n.replace(" ", "\n") for n in names]
    for i, c in enumerate(params(results, EXCHANGE)):
        server_rps.bar([x + (i - 0.5) * 0.4 for x in range(len(names))],
                       [stat(results, Key(EXCHANGE, c, n), "rps").median or 0 for n in names], 0.4,
                       color=[color(n) for n in names], alpha=1.0 if i == 0 else 0.5, edgecolor="black", linewidth=0.5)
    server_rps.set_xticks(range(len(names)), short, fontsize=7)
    server_rps.set_title("Server: requests/s (solid C = 1, light C = 4)")
    server_cpu.bar(range(len(names)), [stat(results, Key(EXCHANGE, 1, n), "server_cpu_us").median or 0 for n in names],
                   color=[color(n) for n in names], edgecolor="black", linewidth=0.5)
    server_cpu.set_xticks(range(len(names)), short, fontsize=7)
    server_cpu.set_title("Server: CPU us per request (C = 1, all its threads)")

    def by_size(ax, parts, title, metric, ylabel="us per exchange", invert=True):
        for part, style in parts:
            for subject in subjects(results, part):
                sizes = params(results, part)
                ys = [stat(results, Key(part, size, subject), metric).median for size in sizes]
                ys = [us(y) if invert else y for y in ys]
                ax.plot(sizes, [y or float("nan") for y in ys], style, marker="o", color=color(subject),
                        label=f"{subject}" + (f", {part}" if len(parts) > 1 else ""))
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_ylabel(ylabel)
        ax.set_title(title)
        ax.legend(fontsize=7)

    by_size(by_request, [(REQUEST_SIZE, "-")], "Server: time per exchange by request bytes (C = 1)", "rps")
    by_size(by_reply, [(REPLY_SIZE, "-")], "Server: time per exchange by reply bytes (C = 1)", "rps")
    by_size(client_sizes, [(CLIENT_REQUEST, "-"), (CLIENT_REPLY, "--")], "Client: time per exchange by bytes", "rate")
    by_size(bursts, [(BURST, "-")], "Client: exchanges/s by transmissions at once", "rate", "exchanges/s", False)
    bursts.set_xscale("log")

    def pairs(ax, groups, title, ylabel, log):
        """groups: (label, velotrax Stat, peer Stat, peer name), bars with the range as error bars."""
        for offset, index, fill in ((-0.2, 1, VELOTRAX), (0.2, 2, PYTHON_PEER)):
            stats = [g[index] for g in groups]
            heights = [s.median or 0 for s in stats]
            errors = [[h - (s.low or h) for h, s in zip(heights, stats)], [(s.high or h) - h for h, s in zip(heights, stats)]]
            ax.bar([i + offset for i in range(len(groups))], heights, 0.4, yerr=errors, color=fill, capsize=3)
        ax.set_xticks(range(len(groups)), [f"{g[0]}\n(grey: {g[3]})" for g in groups], fontsize=7)
        if log:
            ax.set_yscale("log")
        ax.set_ylabel(ylabel)
        ax.set_title(title)

    groups = [(f"Listener {q}", stat(results, Key(LATENCY, n, "listener"), f"{q}_us"),
               stat(results, Key(LATENCY, n, "recvfrom"), f"{q}_us"), "recvfrom")
              for n in params(results, LATENCY) for q in ("p50", "p99")]
    if groups:
        pairs(latency, groups, "Multicast: us from sendto to the callback", "us", log=True)
    groups = [(f"{part} {mine}", stat(results, Key(part, n, mine), "rate"), stat(results, Key(part, n, peer), "rate"),
               peer) for part, mine, peer in ((SEND, "broadcaster", "connected"), (DRAIN, "listener", "recvfrom"))
              for n in params(results, part)]
    if groups:
        pairs(datagrams, groups, "Multicast: datagrams/s", "datagrams/s", log=False)

    checked = [t for t in checked if not t.get("figure")]  # the chart shows ratios only
    labels = [t["target"].replace("velotrax ", "").replace(", ", "\n", 1) for t in checked]
    for i, t in enumerate(checked):
        if t["ratio"] is not None:
            goals_.errorbar(t["ratio"], i, xerr=[[t["ratio"] - t["low"]], [t["high"] - t["ratio"]]], fmt="o",
                            capsize=3, color="#2ca02c" if t["met"] else "#d62728")
        goals_.plot([t["limit"]] * 2, [i - 0.4, i + 0.4], color="black", linewidth=2)
    goals_.set_xscale("log")
    goals_.set_yticks(range(len(checked)), labels, fontsize=6)
    goals_.set_ylim(len(checked) - 0.5, -0.5)
    goals_.set_title("Targets: ratio (dot, range over repetitions), limit (bar)")

    for ax in axes.flat:
        ax.grid(alpha=0.3, which="both")
    fig.suptitle("velotrax benchmarks: medians of interleaved runs on loopback, one core for servers, one for load")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results")
    parser.add_argument("--chart", help="where to draw the chart")
    args = parser.parse_args()
    with open(args.results) as f:
        results = Results.from_json(json.load(f))
    checked = targets(results)
    print(render(results, checked), end="")
    if args.chart:
        chart(results, checked, args.chart)


if __name__ == "__main__":
    main()
