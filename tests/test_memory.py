"""Exchanges that run short of memory still end in exactly one outcome."""

import os

import pytest

from child import in_child


@pytest.mark.skipif(bool(os.environ.get("VELOTRAX_SANITIZED")), reason="sanitizers reserve huge address space")
def test_reply_too_big_to_become_a_list_is_reported():
    got = in_child("reply_too_big")
    assert [kind for kind, _ in got["outcomes"]] == ["report"], got
    assert got["outcomes"][0][1].startswith("client receive exception: MemoryError"), got
