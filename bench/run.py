"""velotrax benchmarks: the module side by side with what a Python user would otherwise pick, and
with native servers, all in one run.

    PYTHONPATH=build python3.14 bench/run.py [--quick] [--reps N] [--only PARTS] [--out DIR]

Run from the repository root inside the private network namespace (tools/devenv bench); it only
ever talks to 127.0.0.1 and the multicast group on loopback. measure.py measures, report.py
makes the tables and the chart. Writes the tables to standard output, and DIR/latest.json with
DIR/latest.png (DIR/quick.* with --quick, so a smoke run leaves the published results alone).
"""

import argparse
import json
import os
import platform
import sys
import tempfile
import time
from pathlib import Path

import measure
import report

PARTS = {
    "server": (measure.Bench.exchange,),
    "sizes": (measure.Bench.server_sizes, measure.Bench.client_sizes),
    "client": (measure.Bench.client_burst,),
    "multicast": (measure.Bench.multicast,),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one repetition with small counts (a smoke run)")
    parser.add_argument("--reps", type=int, default=0, help="repetitions per figure (default 5, quick 1)")
    parser.add_argument("--server-reps", type=int, default=0,
                        help="repetitions of the Server exchange (default 9, quick as --reps)")
    parser.add_argument("--only", default="", help=f"comma-separated parts, of {','.join(PARTS)}")
    parser.add_argument("--out", default=str(measure.BENCH / "results"), help="directory for the JSON and PNG files")
    args = parser.parse_args()
    parts = [p for p in args.only.split(",") if p] or list(PARTS)
    if unknown := set(parts) - set(PARTS):
        parser.error(f"unknown parts: {', '.join(sorted(unknown))}")

    began = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="velotrax-bench-") as logdir:
        bench = measure.Bench(measure.Settings.make(args.quick, args.reps, args.server_reps), logdir)
        print(f"benchmarking (servers on core {bench.server_core}, load on core {bench.load_core}) ...", flush=True)
        for part, steps in PARTS.items():
            if part in parts:
                for step in steps:
                    started = time.monotonic()
                    step(bench)
                    print(f"  {step.__name__.replace('_', ' ')}: {time.monotonic() - started:.0f} s", flush=True)
    results = bench.results
    results.machine = {
        "kernel": platform.release(), "python": platform.python_version(), "cpus": os.cpu_count(),
        "server_core": bench.server_core, "load_core": bench.load_core, "load_average": os.getloadavg(),
        "seconds": round(time.monotonic() - began, 1), "date": time.strftime("%Y-%m-%d %H:%M:%S %z"),
    }
    checked = report.targets(results)
    text = report.render(results, checked)
    print()
    print(text)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    stem = "quick" if args.quick else "latest"
    (out / f"{stem}.json").write_text(
        json.dumps({**results.to_json(), "targets": checked, "table": text}, indent=1) + "\n")
    report.chart(results, checked, out / f"{stem}.png")
    print(f"wrote {out / (stem + '.json')} and {out / (stem + '.png')} in {results.machine['seconds']} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
