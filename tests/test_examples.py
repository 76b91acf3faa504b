"""The programs under examples/ run against the module under test and do what they say."""

import os
import sys
from pathlib import Path

import pytest

import example_programs as programs
import velotrax

# The examples import the very module that this run tests.
ENV = {**os.environ, "PYTHONPATH": str(Path(velotrax.__file__).parent)}
CWD = programs.EXAMPLES.parent


@pytest.mark.parametrize("pair", [programs.echo_pair, programs.multicast_pair], ids=["echo", "multicast"])
def test_pair_talks(pair):
    pair(sys.executable, ENV, CWD)


@pytest.mark.parametrize("script", ["echo_server.py", "listener.py"])
def test_bounded_run_ends_by_itself(script):
    args = ["--seconds", "0.5"] + (["--port", str(programs.free_port())] if script == "echo_server.py" else [])
    done = programs.run(sys.executable, script, *args, env=ENV, cwd=CWD)
    assert (done.returncode, done.stderr) == (0, ""), done
    assert done.stdout.splitlines()[-1] == "stopped"


def test_client_reports_an_absent_server():
    done = programs.run(sys.executable, "client_requests.py", "--port", str(programs.free_port()), "x", env=ENV, cwd=CWD)
    assert done.returncode == 1, done
    assert done.stdout.splitlines() == [done.stdout.splitlines()[0], "0 of 1 replies"], done
    assert done.stdout.startswith("error: client receive exception: ")
