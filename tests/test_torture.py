"""The torture run (tools/torture/) replays a failure only if a seed names its whole schedule:
the same seed must give the same actions and choices, in every process, whatever the hash seed,
and another seed other ones."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from child import NO_LEAK_CHECK, in_child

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



# CPython cannot fork while another thread is inside a subinterpreter: the child crashes or
# hangs as it clears that interpreter. The subject forks inside callbacks and runs
# subinterpreters on its main thread, so it keeps the two apart.
@pytest.mark.skipif(os.environ.get("VELOTRAX_SANITIZED") == "thread", reason="ThreadSanitizer crashes as a thread's fork child ends")
@pytest.mark.parametrize("kind", ["legacy", "isolated"])
def test_the_subjects_callback_forks_end_cleanly_beside_its_subinterpreters(kind):
    got = in_child("torture_subject", "fork-beside-subinterpreter", kind, 150, timeout=240, env=NO_LEAK_CHECK)
    assert got["ended"] == {"0": 150}, got
    assert got["replies"] == {"answered": 150}, got


def test_the_subject_starts_a_slot_again_while_its_dropped_server_still_sends():
    # A Server dropped by its own callback cannot wait for its worker, which keeps the port
    # until the exchange in flight has ended. (Compiling the subject, CPython's compiler leaves a
    # constant's key behind, which LeakSanitizer counts.)
    got = in_child("torture_subject", "start-after-own-drop", env=NO_LEAK_CHECK)
    assert got["failed"] is None, got
    assert got["reply"] is True, got
    assert got["after"].endswith("\na end\n"), got
