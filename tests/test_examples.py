"""The programs under examples/ and the README's snippets run against the module under test and
do what they say."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import example_programs as programs
import velotrax

# The examples import the very module that this run tests.
ENV = {**os.environ, "PYTHONPATH": str(Path(velotrax.__file__).parent)}
CWD = programs.EXAMPLES.parent


@pytest.mark.parametrize(
    "program", [programs.echo_pair, programs.multicast_pair, programs.asyncio_program], ids=["echo", "multicast", "asyncio"]
)
def test_programs_talk(program):
    program(sys.executable, ENV, CWD)


def test_demo_runs_to_its_end():
    done = programs.run(sys.executable, "demo.py", env=ENV, cwd=CWD)
    assert (done.returncode, done.stderr) == (0, ""), done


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


def test_readme_snippets_run_in_order(tmp_path):
    # A reader runs them one after the other in one interpreter; so does this.
    code = programs.readme_code()
    # The snippets use port 5000; a free one keeps this run clear of anything else on the host.
    assert re.search(r"\b5000\b", code)
    code = re.sub(r"\b5000\b", str(programs.free_port()), code)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=programs.LIMIT,
                          env=ENV, cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, ""), done
    lines = done.stdout.splitlines()
    # Every exchange got its reply, and nothing was reported.
    assert [line for line in lines if line.startswith(("b'", "heard ")) or "exception" in line] == [
        "b'hello world'", "b'hello asyncio'", "heard hello, group"], lines
