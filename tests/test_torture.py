"""The torture run (tools/torture/) replays a failure only if a seed names its whole schedule:
the same seed must give the same actions and choices, in every process, whatever the hash seed,
and another seed other ones."""

import os
import subprocess
import sys
from pathlib import Path

DRIVER = Path(__file__).resolve().parent.parent / "tools" / "torture" / "driver.py"


def schedule(*args, hash_seed="0"):
    done = subprocess.run(
        [sys.executable, str(DRIVER), "--print-schedule", "--seconds", "20", *args],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "PYTHONHASHSEED": hash_seed},
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_a_seed_names_one_schedule():
    first = schedule("--seed", "7")
    assert first == schedule("--seed", "7", hash_seed="12345")
    assert first != schedule("--seed", "8")
    # Every kind of action is drawn in a run of that length.
    for kind in ('"a": "peer"', '"a": "tx"', '"a": "stopinrecv"', '"a": "std"'):
        assert kind in first
