"""The benchmark suite still runs: one quick pass, so the published numbers cannot rot."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.skipif(bool(os.environ.get("VELOTRAX_SANITIZED")), reason="timings of a sanitizer build mean nothing")
def test_quick_benchmark_run(tmp_path):
    done = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "run.py"), "--quick", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=600, cwd=ROOT,
    )
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    results = json.loads((tmp_path / "quick.json").read_text())
    assert results["problems"] == []
    targets = {t["target"].split(",")[0]: t for t in results["targets"]}
    assert set(targets) >= {
        "Server C=1 req/s", "Server C=1 CPU/request", "Server request 16 KiB req/s", "Server request 1 MiB req/s",
        "Client", "Multicast latency p50", "Multicast latency p99", "Listener drain / Python recvfrom loop",
    }
    assert all(t["ratio"] is not None for t in results["targets"]), results["targets"]
    assert (tmp_path / "quick.png").stat().st_size > 0

    # The saved results print the same tables again.
    again = subprocess.run([sys.executable, str(ROOT / "bench" / "report.py"), str(tmp_path / "quick.json")],
                           capture_output=True, text=True, timeout=120, cwd=ROOT)
    assert again.returncode == 0, again.stderr[-3000:]
    assert again.stdout == results["table"]
