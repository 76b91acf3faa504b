"""What the tests' child programs share, and how a test runs them. Scenarios that change limits,
fork, play with signals or use subinterpreters are programs of their own under children/, which
take their parameters from argv and set up the process state they rely on themselves; in_child
runs one in a fresh interpreter and gives the values of the one RESULT line of JSON it prints
(result()) for the test to judge. Every loop is bounded in count and time; every peer talks to
127.0.0.1 (or the multicast group on lo). A child has this module and support.py, which
child_env() makes importable."""

import errno
import fcntl
import gc
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

from support import LOOPBACK, SLOW, read_to_end

# A child program takes the signals it relies on whatever the suite was started with (a
# background job, nohup, cron, a runner that blocks some): none is blocked as it begins.
signal.pthread_sigmask(signal.SIG_SETMASK, [])


def ask_in_halves(port, first, rest, halfway, replies, pause=0.3):
    """A peer that sends first, sets halfway, pauses (the worker holds the exchange meanwhile),
    sends rest, and appends the reply to replies."""
    with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
        peer.sendall(first)
        halfway.set()
        time.sleep(pause)
        peer.sendall(rest)
        replies.append(read_to_end(peer).decode())


def collected_mid_exchange(port, namespace, name):
    """Drops namespace[name], the last reference to a cycle that holds the Server on port, and
    collects while its worker is inside an exchange, reading; the replies the peer got."""
    halfway, replies = threading.Event(), []
    asker = threading.Thread(target=ask_in_halves, args=(port, b"in fli", b"ght\r\n", halfway, replies))
    asker.start()
    halfway.wait(10 * SLOW)
    time.sleep(0.1)
    del namespace[name]
    gc.collect()
    asker.join(20 * SLOW)
    return replies


def fill_stdout(keep_nonblocking=False):
    """Fills descriptor 1, a pipe, to the byte; made non-blocking for it, and left so if asked."""
    flags = fcntl.fcntl(1, fcntl.F_GETFL)
    fcntl.fcntl(1, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    for chunk in (4096, 1):
        try:
            while True:
                os.write(1, b"x" * chunk)
        except BlockingIOError:
            pass
    if not keep_nonblocking:
        fcntl.fcntl(1, fcntl.F_SETFL, flags)


def reaped(pid, still="still running", limit=10):
    """How a forked child ended: its exit status, or still when it is there after limit seconds
    (it is killed then)."""
    deadline = time.monotonic() + limit * SLOW
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return still


def result(**values):
    print("RESULT " + json.dumps(values), flush=True)


def notes_on_a_copy_of_stdout():
    """note(text) and result(**values), writing lines to a copy of descriptor 1 made now: for a
    child that closes its standard streams."""
    notes = os.dup(1)

    def note(text):
        os.write(notes, (text + "\n").encode())

    def noted_result(**values):
        note("RESULT " + json.dumps(values))

    return note, noted_result


def exhaust_descriptors():
    """Fills the descriptor table under a lowered limit; returns what release_descriptors takes."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 256), hard))
    fillers = []
    try:
        while len(fillers) < 1024:
            fillers.append(os.open("/dev/null", os.O_RDONLY))
    except OSError as error:
        assert error.errno == errno.EMFILE, error
    assert len(fillers) < 1024
    return fillers, soft, hard


def release_descriptors(exhausted):
    fillers, soft, hard = exhausted
    for fd in fillers:
        os.close(fd)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


# For a child that ends in a way LeakSanitizer cannot tell from a leak (say, without the
# interpreter's finalization); the other sanitizer options stay.
NO_LEAK_CHECK = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}


def child_env(env=None):
    """The environment of a child interpreter: this folder importable, and env on top."""
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.pathsep.join(p for p in (here, os.environ.get("PYTHONPATH")) if p)
    return {**os.environ, "PYTHONPATH": path, **(env or {})}


CHILDREN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "children")


def child_argv(program, *args):
    """How to run program with args: a name runs children/NAME.py, anything else is code."""
    if program.isidentifier():
        return [sys.executable, os.path.join(CHILDREN, program + ".py"), *map(str, args)]
    return [sys.executable, "-c", textwrap.dedent(program), *map(str, args)]


def result_of(stdout):
    """The values of the last RESULT line of a child's output, or None without one."""
    lines = [line for line in stdout.splitlines() if line.startswith("RESULT ")]
    return json.loads(lines[-1].removeprefix("RESULT ")) if lines else None


def in_child(name, *args, timeout=60, env=None):
    """Runs children/NAME.py with args in a fresh interpreter; the values of its last RESULT
    line."""
    done = subprocess.run(
        [sys.executable, os.path.join(CHILDREN, name + ".py"), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout * SLOW,
        env=child_env(env),
    )
    got = result_of(done.stdout)
    assert done.returncode == 0 and got is not None, (
        f"exit status {done.returncode}\nstdout:\n{done.stdout[-4000:]}\nstderr:\n{done.stderr[-4000:]}"
    )
    return got


def run_python(program, *args, timeout=60, env=None):
    """Runs program (see child_argv) with args in a fresh interpreter; how it ended."""
    return subprocess.run(
        child_argv(program, *args),
        capture_output=True,
        text=True,
        timeout=timeout * SLOW,
        env={**os.environ, **(env or {})},
    )


def into_a_small_pipe(program, *args):
    """Starts program (see child_argv) in a fresh interpreter whose standard output is a pipe of
    one page, full after a few lines; for use in a with statement."""
    child = subprocess.Popen(
        child_argv(program, *args),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=child_env(),
    )
    fcntl.fcntl(child.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)
    return child
