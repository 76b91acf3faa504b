"""Runs the example programs as their users would: as separate processes, in pairs that talk to
each other over loopback. Shared by the in-tree example tests and the installed-wheel tests."""

import os
import re
import select
import signal
import subprocess
import time
from pathlib import Path

from support import SLOW, free_port

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
README = EXAMPLES.parent / "README.md"
LIMIT = 60 * SLOW  # for anything that should take a second or two


def readme_code():
    """The README's Python snippets, joined in order into one program."""
    return "\n".join(re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.MULTILINE | re.DOTALL))


def run(python, script, *args, env, cwd):
    """Runs an example to its end; the finished process with text output."""
    return subprocess.run(
        [python, str(EXAMPLES / script), *args], capture_output=True, text=True, timeout=LIMIT, env=env, cwd=cwd
    )


def start(python, script, *args, env, cwd):
    # Unbuffered, so that output read before communicate() is not left behind in a buffer.
    # SIGINT handled here while it starts, so that the program begins with SIGINT at its default
    # (an exec resets a handled signal, not an ignored one), as from a terminal, where Ctrl-C
    # ends it: this process may have inherited SIGINT ignored (a background job, nohup, cron).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        return subprocess.Popen(
            [python, str(EXAMPLES / script), *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            bufsize=0,
            env=env,
            cwd=cwd,
        )
    finally:
        if previous is not None:  # one set outside Python cannot be put back
            signal.signal(signal.SIGINT, previous)


def read_until(process, prefix):
    """What process writes up to a line that starts with prefix, and whether that line came."""
    data = b""
    deadline = time.monotonic() + LIMIT
    while (remaining := deadline - time.monotonic()) > 0:
        if not select.select([process.stdout], [], [], remaining)[0]:
            break
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            break
        data += chunk
        if any(line.startswith(prefix) for line in data.decode().splitlines()):
            return data.decode(), True
    process.kill()
    return data.decode(), False


def finish(process, head):
    """Waits for process to end; its whole output as lines, and its standard error."""
    try:
        out, err = process.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    return (head + out.decode()).splitlines(), err.decode()


def lines_with(prefix, lines):
    return sorted(line for line in lines if line.startswith(prefix))


def echo_pair(python, env, cwd):
    """echo_server serving client_requests, then Ctrl-C to the server."""
    port = str(free_port())
    words = ["alpha", "beta", "gamma", "delta"]
    server = start(python, "echo_server.py", "--port", port, "--seconds", str(LIMIT), env=env, cwd=cwd)
    head, ready = "", False
    try:
        head, ready = read_until(server, "echo server on 127.0.0.1:")
        if ready:
            client = run(python, "client_requests.py", "--port", port, *words, env=env, cwd=cwd)
            server.send_signal(signal.SIGINT)  # the way a user ends it
    finally:
        server_lines, server_err = finish(server, head)

    assert ready, (server_lines, server_err)
    assert (client.returncode, client.stderr) == (0, ""), client
    client_lines = client.stdout.splitlines()
    assert lines_with("reply: ", client_lines) == sorted(f"reply: {w}" for w in words), client_lines
    assert client_lines[-1] == "4 of 4 replies"
    assert (server.returncode, server_err) == (0, ""), (server_lines, server_err)
    assert lines_with("request: ", server_lines) == sorted(f"request: {w}" for w in words), server_lines
    assert server_lines[-1] == "stopped"


def multicast_pair(python, env, cwd):
    """listener hearing what announcer sends."""
    listener = start(python, "listener.py", "--count", "3", "--seconds", str(LIMIT), env=env, cwd=cwd)
    head, ready = "", False
    try:
        head, ready = read_until(listener, "listening on 239.255.255.247:8080 via 127.0.0.1")
        if ready:
            announcer = run(python, "announcer.py", "--count", "3", "--text", "news", env=env, cwd=cwd)
    finally:
        listener_lines, listener_err = finish(listener, head)

    assert ready, (listener_lines, listener_err)
    sent = [f"news {n} of 3" for n in (1, 2, 3)]
    assert (announcer.returncode, announcer.stderr) == (0, ""), announcer
    assert announcer.stdout.splitlines() == [f"sent: {line}" for line in sent]
    assert (listener.returncode, listener_err) == (0, ""), (listener_lines, listener_err)
    assert lines_with("heard: ", listener_lines) == [f"heard: {line}" for line in sent], listener_lines
    assert listener_lines[-1] == "stopped"


def asyncio_program(python, env, cwd):
    """asyncio_bridge serving its own requests: replies in request order, then the summary."""
    words = ["alpha", "beta", "gamma", "delta"]
    done = run(python, "asyncio_bridge.py", "--port", str(free_port()), *words, env=env, cwd=cwd)
    assert (done.returncode, done.stderr) == (0, ""), done
    lines = done.stdout.splitlines()
    assert lines[0].startswith("serving on 127.0.0.1:"), lines
    assert [line for line in lines if line.startswith(("reply: ", "error: ", "server report: "))] == [
        f"reply: {word.upper()}" for word in words
    ], lines
    assert lines[-1] == "4 of 4 replies"
