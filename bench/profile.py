"""Profiles one velotrax scenario under callgrind and prints where its time goes, per operation.

    python3.14 bench/profile.py server|client|burst [--count N] [--module-dir DIR]

server: a velotrax Server (callback returning list(b"pong")) under callgrind, driven by the
native load generator for N requests. client: N Client.transmit exchanges one after another
against the native server. burst: N transmissions dispatched at once.

Prints, divided by N: system calls by the function that made them (count, and the CPU time
that callgrind measured for them), and user-space instructions by function (inclusive). The
release module is stripped; for names, build one with symbols into a separate directory, e.g.
  cmake -S . -B build-profile -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build-profile
and pass --module-dir build-profile. Run it inside tools/devenv, like run.py:
  tools/devenv run python3.14 bench/profile.py server --count 2000
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from measure import PYTHON, ROOT, compile_native, pick_cores, pinned, run_json  # noqa: E402

SCENARIOS = {
    "server": """
        import sys, velotrax
        server = velotrax.Server("127.0.0.1", PORT)
        server.serverCallback = lambda text: list(b"pong")
        server.start()
        print('{"event": "ready"}', flush=True)
        sys.stdin.read()
        server.stop()
    """,
    "client": """
        import threading, velotrax
        client = velotrax.Client("127.0.0.1", PORT)
        arrived = threading.Event()
        client.clientCallback = lambda reply: arrived.set()
        client.errorCallback = lambda text: (print(text), arrived.set())
        request = list(b"ping\\r\\n")
        for _ in range(COUNT):
            arrived.clear()
            client.transmit(request)
            arrived.wait(10)
    """,
    "burst": """
        import threading, velotrax
        count, lock, done = [0], threading.Lock(), threading.Event()
        def arrive(_):
            with lock:
                count[0] += 1
                if count[0] == COUNT:
                    done.set()
        client = velotrax.Client("127.0.0.1", PORT)
        client.clientCallback = arrive
        client.errorCallback = arrive
        request = list(b"ping\\r\\n")
        for _ in range(COUNT):
            client.transmit(request)
        done.wait(120)
    """,
}

NUMBER = r"([\d,]+|\.)\s+(?:\([^)]*\)\s+)?"
LINE = re.compile(r"^\s*" + NUMBER * 4 + r"\*?\s*(\S.*)$")


def annotate(outfile, sort, inclusive):
    argv = ["callgrind_annotate", f"--sort={sort}", f"--inclusive={'yes' if inclusive else 'no'}", "--threshold=100",
            "--auto=no", outfile]
    text = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    rows = []
    for line in text.splitlines():
        m = LINE.match(line)
        if m and "PROGRAM TOTALS" not in line:
            ir, count, _, cpu = (0 if g == "." else int(g.replace(",", "")) for g in m.groups()[:4])
            rows.append((ir, count, cpu, m.group(5).strip()))
    return rows


FOCUS = re.compile(r"velotrax::|pybind11::|PyGILState_|PyThreadState_|PyEval_(Acquire|Restore|Save)Thread|"
                   r"_Py_InitializeRecursionLimits|pthread_create@|pthread_getattr_np|_PyObject_VirtualAlloc|"
                   r"\bmmap\b|munmap|madvise|clone")


def short(name, width=110):
    name = re.sub(r"\s*\[[^\]]*\]$", "", name)
    name = re.sub(r"^.*?:(?=[A-Za-z_~(])", "", name, count=1) if ":" in name.split("(")[0] else name
    return name if len(name) <= width else name[: width - 3] + "..."


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--module-dir", default=str(ROOT / "build"))
    parser.add_argument("--top", type=int, default=25)
    args = parser.parse_args()
    tools = compile_native()
    server_core, load_core = pick_cores()
    module_dir = str(Path(args.module_dir).resolve())
    env = dict(os.environ, PYTHONPATH=module_dir, PYTHONDONTWRITEBYTECODE="1")
    port = 24000 + os.getpid() % 1000
    with tempfile.TemporaryDirectory(prefix="velotrax-profile-") as tmp:
        script = Path(tmp) / "scenario.py"
        script.write_text(textwrap.dedent(SCENARIOS[args.scenario]).replace("PORT", str(port))
                          .replace("COUNT", str(args.count)))
        outfile = str(Path(tmp) / "callgrind.out")
        grind = ["valgrind", "--tool=callgrind", "--collect-systime=nsec", f"--callgrind-out-file={outfile}",
                 PYTHON, str(script)]
        if args.scenario == "server":
            proc = subprocess.Popen(pinned(server_core, grind), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True, env=env)
            line = proc.stdout.readline()
            if "ready" not in line:
                sys.exit(f"server did not start: {line!r}")
            load = run_json([tools["loadgen"], "--port", str(port), "--requests", str(args.count),
                             "--concurrency", "1", "--time-limit", "300"], load_core, 400)
            print("load generator:", load)
            proc.stdin.close()
            proc.wait(120)
        else:
            server = subprocess.Popen(pinned(server_core, [tools["refserver"], "--port", str(port), "--backlog", "4096"]),
                                      stdout=subprocess.PIPE, text=True)
            server.stdout.readline()
            began = time.monotonic()
            subprocess.run(pinned(load_core, grind), env=env, stderr=subprocess.DEVNULL, timeout=900)
            print(f"{args.scenario}: {args.count} exchanges under callgrind in {time.monotonic() - began:.1f} s")
            server.terminate()
            server.wait(10)
        n = args.count
        print(f"\nSystem calls per operation by libc entry (N = {n}; callgrind's syscall CPU times are"
              " inflated by valgrind: compare rows, not absolutes)")
        print(f"  {'calls':>8} {'CPU us':>9}  function")
        for ir, count, cpu, name in sorted(annotate(outfile, "sysCount", False), key=lambda r: -r[1]):
            if count / n >= 0.05:
                print(f"  {count / n:>8.2f} {cpu / n / 1000:>9.2f}  {short(name)}")
        print(f"\nPer operation, inclusive: the module, the binding layer, thread and thread-state calls (N = {n})")
        print(f"  {'instr':>10} {'syscalls':>9} {'CPU us':>9}  function")
        rows = annotate(outfile, "Ir", True)
        shown = 0
        for ir, count, cpu, name in sorted(rows, key=lambda r: -r[0]):
            if ir / n < 20 or not FOCUS.search(name):
                continue
            print(f"  {ir / n:>10,.0f} {count / n:>9.2f} {cpu / n / 1000:>9.2f}  {short(name)}")
            shown += 1
            if shown >= args.top * 2:
                break
        if not any("velotrax::" in name for *_, name in rows):
            print("  (no velotrax symbols: the module is stripped; see --module-dir in the help)")

if __name__ == "__main__":
    main()
