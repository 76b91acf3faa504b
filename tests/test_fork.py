"""fork(): a child made while endpoints run, or from inside a callback. The child never acts on
the parent's workers: its copies of their descriptors are closed, and a worker that forked
inside a callback sends nothing and ends, leaving the exchange to the parent."""

import errno
import os
import threading

import pytest

from child import NO_LEAK_CHECK, in_child, into_a_small_pipe
from support import SLOW, free_port

# --- fork ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("operation", ["stop", "drop"])
def test_forked_child_can_stop_the_parents_server(operation):
    got = in_child("fork_while_serving", operation, timeout=150)
    child = got["child"]
    assert got["child_status"] == 0, got
    assert "failure" not in child, child
    # In the child: the inherited endpoints stop at once and can start afresh.
    assert child["server_error"] is None, child
    assert child["server_seconds"] < 4 * SLOW, child
    if operation == "stop":
        assert child["server_running"] is False, child
    assert child["listener_stop_error"] is None, child
    assert child["listener_stop_seconds"] < 4 * SLOW, child
    assert child["listener_running"] is False, child
    assert child["listener_restart_error"] is None, child
    assert child["listener_heard"] is True, child
    assert child["client"] == ["re:from the child"], child
    # In the parent: nothing the child did stopped its endpoints.
    assert got["server_running"] is True, got
    assert got["reply"] == "re:after the fork", got
    assert got["listener_running"] is True, got
    assert got["listener_heard"] is True, got
    assert got["held"] == ["answered"] * 20, got


# --- fork inside a callback ----------------------------------------------------------------------


# ThreadSanitizer's runtime crashes when the only thread of a child forked from a thread other
# than the main one ends, for a plain threading.Thread just the same.
forked_from_a_thread = pytest.mark.skipif(
    os.environ.get("VELOTRAX_SANITIZED") == "thread", reason="ThreadSanitizer crashes as a thread's fork child ends"
)


@forked_from_a_thread
def test_fork_in_server_callback_leaves_the_exchange_to_the_parent():
    # The child process ends with its last thread, without the interpreter's finalization.
    got = in_child("fork_in_callback", "server", env=NO_LEAK_CHECK)
    assert got["reply"] == "<from parent>", got
    assert got["child"] == 0, got
    assert got["again"] == "parent again", got
    assert got["after_stop"] == os.strerror(errno.ECONNREFUSED), got


@forked_from_a_thread
def test_fork_in_listen_callback_leaves_the_group_to_the_parent():
    got = in_child("fork_in_callback", "listener", env=NO_LEAK_CHECK)
    assert got["child"] == 0, got
    assert got["heard_after"] is True, got


# --- what a child finds of the parent's state ---------------------------------------------------


def test_a_child_forked_while_a_line_was_being_written_can_write_its_own():
    with into_a_small_pipe("fork_over_held_output_lock", free_port()) as child:
        assert child.stderr.readline() == b"forked\n"
        # Room in the pipe from now on: the parent's line goes out, then the child's.
        drained = threading.Thread(target=child.stdout.read)
        drained.start()
        try:
            assert child.wait(20 * SLOW) == 0
        finally:
            child.kill()
            drained.join()
        assert child.stderr.read().decode().splitlines() == ["child stopped", "child status 0"]


@forked_from_a_thread
def test_a_child_that_stops_its_server_inside_the_callback_closes_each_copy_once():
    # The child's stop closes its copy of the connection in flight; when the callback returns,
    # the worker must not close that number again, which the child has since used for a file.
    got = in_child("fork_and_stop_in_callback", env=NO_LEAK_CHECK)
    assert got["reply"] == "parent"
    assert got["still_open"] is not None and len(got["still_open"]) == 6, got


# --- a child that never touches the endpoints ---------------------------------------------------


@pytest.mark.parametrize("state", ["idle", "in flight", "lingering"])
def test_an_idle_child_holds_none_of_the_parents_ports_or_connections(state):
    # A child that only does other work (multiprocessing's fork, a daemon's helper) lives on
    # while the parent stops and starts its Server again on the same port.
    got = in_child("idle_fork", state, env=NO_LEAK_CHECK)
    assert got["ours"] >= 2 and got["kept"] == [], got
    assert got["after_stop"] == os.strerror(errno.ECONNREFUSED)
    assert got["restarted"] == "re:again"
    if state == "in flight":
        assert got["reply"] == "re:hold"


@pytest.mark.parametrize("action", ["stop", "drop"])
def test_a_child_that_closed_every_descriptor_keeps_the_files_it_opened_since(action):
    got = in_child("daemon_fork", action, env=NO_LEAK_CHECK)
    assert got == {"lost": [], "failure": None}


# room: numbers freed below the limit; the pipe to the parent takes two of them.
@pytest.mark.parametrize("room", [10, 2], ids=["room-for-a-placeholder", "no-room-left"])
def test_a_child_made_under_a_lowered_descriptor_limit_holds_no_copy(room):
    got = in_child("fork_under_lowered_limit", 40, room, env=NO_LEAK_CHECK)
    assert got == {"kept": [], "fresh": "fresh", "after_stop": os.strerror(errno.ECONNREFUSED)}
