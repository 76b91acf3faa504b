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
    assert {t["target"].split(",")[0] for t in results["targets"]} >= {"Server C=1 req/s", "Client"}
    assert (tmp_path / "quick.png").stat().st_size > 0
