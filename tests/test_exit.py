"""Interpreter exit while the endpoints are busy: every state, in fresh interpreters, many times.

The main thread of each child ends while a worker is in the named state; the interpreter must
then exit cleanly and promptly, whatever the worker does meanwhile."""

import os
import subprocess
import time

import pytest

from child import child_argv, child_env
from support import SLOW

# Runs per state; fewer under a sanitizer, where each run costs several times as much.
REPEAT = int(os.environ.get("VELOTRAX_EXIT_REPEAT", 20 if SLOW == 1 else 5))
PARALLEL = 4
# For start-up, the scenario and the exit together; a destructor at exit may wait up to 2 s
# for a worker that can no longer reach the interpreter.
EXIT_LIMIT = 8.0 * SLOW


STATES = [
    "server_started",
    "many_just_started",
    "exchange_in_progress",
    "server_destroyed_during_exit",
    "listener_destroyed_during_exit",
    "listener_running",
    "transmit_connecting",
    "transmit_waiting",
    "transmit_about_to_call_back",
]

CRASH_TEXT = (
    "terminate called",
    "Fatal Python error",
    "Segmentation fault",
    "Aborted",
    "core dumped",
    "Sanitizer",
    "runtime error:",
    "Traceback",
    "Exception ignored",
)


def launch(state):
    return time.monotonic(), subprocess.Popen(
        child_argv("exit_while_busy", state),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=child_env(),
    )


def finish(began, child):
    """(exit status, seconds taken, stderr); a child still running at the limit is killed."""
    try:
        _, err = child.communicate(timeout=max(0.1, began + EXIT_LIMIT - time.monotonic()))
    except subprocess.TimeoutExpired:
        child.kill()
        _, err = child.communicate()
        return "hung", time.monotonic() - began, err
    return child.returncode, time.monotonic() - began, err


@pytest.mark.parametrize("state", STATES)
def test_exit_while_busy(state):
    results = []
    for first in range(0, REPEAT, PARALLEL):
        running = [launch(state) for _ in range(min(PARALLEL, REPEAT - first))]
        results += [finish(began, child) for began, child in running]

    for status, seconds, err in results:
        assert status == 0, f"exit status {status} after {seconds:.1f} s; stderr:\n{err}"
        assert not [text for text in CRASH_TEXT if text in err], err
        assert err == "", err
        assert seconds < EXIT_LIMIT
