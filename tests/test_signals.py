"""Signals and the threads that velotrax starts. A worker begins with the signal mask of the
thread that started it, as a threading.Thread does: callbacks, and the programs they start, see
the signals the program expects them to see, and a program that blocks a signal to collect it
with sigwait still collects it. Signals therefore reach velotrax's own waits, which retry."""

import errno
import os

import pytest

from child import in_child
from support import SLOW


@pytest.mark.parametrize("kind", ["server", "listener", "client"])
@pytest.mark.parametrize("blocked", [[], ["SIGUSR1"]], ids=["nothing-blocked", "sigwait-style"])
def test_callbacks_run_with_the_starters_signal_mask(kind, blocked):
    got = in_child("signal_mask_in_callback", kind, *blocked)
    assert got["callback"] == got["starter"], got
    assert got["helper_status"] == -15, got
    assert got["collected"] is (True if blocked else None), got


@pytest.mark.parametrize("side", ["server", "client"])
def test_exchange_survives_a_rain_of_signals(side):
    # The worker does not block the signal, so each one interrupts whatever wait it is in.
    got = in_child("signal_rain", side)
    expected = "re:first half, second half" if side == "server" else "first half, second half"
    assert (got["outcome"], got["reports"]) == (expected, []), got
    if side == "server":
        # The signals went to the worker, which lives on: none is left pending for nobody.
        assert got["pending"] is False, got


def test_reply_to_a_vanished_peer_does_not_raise_sigpipe():
    # SIGPIPE at its default disposition kills the process if a send raises it.
    got = in_child("vanished_peer_sigpipe")
    reports = got["reports"]
    assert len(reports) == 1, got
    assert reports[0] in [
        f"Server exception: server send exception : {os.strerror(e)}" for e in (errno.EPIPE, errno.ECONNRESET)
    ], got


# --- Ctrl-C during stop --------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["server", "listener"])
def test_interrupt_during_stop_is_raised_at_once(kind):
    got = in_child("interrupt_during_stop", kind)
    assert got["outcome"] == "KeyboardInterrupt", got
    assert got["seconds"] < 2.5 * SLOW, got
    assert (got["running"], got["reply"]) == (False, "late" if kind == "server" else None)
