"""Callback slots: assignment, read-back, conversions, and the error route: what reaches
errorCallback, and what is printed when a failure has nowhere else to go."""

import subprocess
import sys

import pytest

import velotrax
from child import child_env
from support import SLOW, exchange

SLOTS = [
    ("Server", "errorCallback"),
    ("Server", "serverCallback"),
    ("Client", "errorCallback"),
    ("Client", "clientCallback"),
    ("Broadcaster", "errorCallback"),
    ("Listener", "errorCallback"),
    ("Listener", "listenCallback"),
]


def make(cls_name):
    if cls_name in ("Server", "Client"):
        return getattr(velotrax, cls_name)("127.0.0.1", 1)
    return getattr(velotrax, cls_name)([])


@pytest.mark.parametrize("cls_name, slot", SLOTS)
def test_slot_assign_read_back_and_empty(cls_name, slot):
    obj = make(cls_name)
    assert getattr(obj, slot) is None

    seen = []

    def f(value):
        seen.append(value)
        return [1, 2]

    setattr(obj, slot, f)
    read = getattr(obj, slot)
    assert read is not f and callable(read)

    with pytest.raises(TypeError):
        setattr(obj, slot, 5)
    assert getattr(obj, slot) is not None

    argument = [7, 8] if slot == "clientCallback" else "text"
    result = read(argument)
    assert seen == [argument]
    assert result == ([1, 2] if slot == "serverCallback" else None)

    setattr(obj, slot, None)
    assert getattr(obj, slot) is None


@pytest.mark.parametrize("value", [lambda t: None, print, type("Call", (), {"__call__": lambda self, t: None})()])
def test_any_callable_is_accepted(value):
    server = velotrax.Server("127.0.0.1", 1)
    server.errorCallback = value
    assert server.errorCallback is not None


def test_report_goes_to_error_callback(start_server, collector):
    reports = collector()
    _, port = start_server(errors=reports)  # serverCallback empty
    assert exchange(port) == b""
    assert reports.wait(1) == ["Server exception: bad_function_call"]


# Run as a script of its own, so that its standard output and error are all it printed.
PRINTING = r'''
import socket, sys, threading
import velotrax
from support import exchange, free_port

def fail(text):
    raise ValueError(f"bad {text}")

def answer(text):
    return list(b"ok") if text == "again" else fail(text)

def refuse(report):
    raise KeyError(report)

def hear(text):
    if text == "first":
        fail(text)
    print("heard", text, flush=True)
    heard.set()

# The default hook does the printing; this one also tells when it has.
hooked, heard = threading.Event(), threading.Event()
sys.unraisablehook = lambda unraisable: (sys.__unraisablehook__(unraisable), hooked.set())
case = sys.argv[1]

if case == "listenCallback":
    listener = velotrax.Listener(["127.0.0.1"])
    listener.listenCallback = hear
    listener.start()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        for datagram in (b"first", b"second"):  # taken in order: the report comes out first
            sender.sendto(datagram, ("127.0.0.1", 8080))
    heard.wait(20)
    del listener
else:
    port = free_port()
    server = velotrax.Server("127.0.0.1", port)
    if case == "server errorCallback":
        server.errorCallback = refuse  # and serverCallback empty
    else:
        server.serverCallback = answer
    server.start()
    if case == "clientCallback":
        client = velotrax.Client("127.0.0.1", port)
        client.clientCallback = refuse
        client.transmit(list(b"again\r\n"))
        hooked.wait(20)
    else:
        print("first:", exchange(port, b"first\r\n"), flush=True)
        if case == "server errorCallback":
            hooked.wait(20)
            server.serverCallback = answer
        print("again:", exchange(port, b"again\r\n"), flush=True)  # the same worker goes on
    del server
'''


@pytest.mark.parametrize("case", ["serverCallback", "listenCallback", "server errorCallback", "clientCallback"])
def test_what_is_printed_when_a_failure_has_nowhere_to_go(tmp_path, case):
    script = tmp_path / "printing.py"
    script.write_text(PRINTING)
    lines = PRINTING.splitlines()

    def line_of(source):
        return lines.index(source) + 1

    done = subprocess.run([sys.executable, str(script), case], capture_output=True, text=True, timeout=60 * SLOW,
                          env=child_env())
    assert done.returncode == 0, done
    out = done.stdout.replace("GOT WAKE EVENT\n", "")  # the worker, woken by the destruction

    if case in ("serverCallback", "listenCallback"):
        # No errorCallback: the report goes to standard output with its traceback, innermost
        # frame first, and ends in an empty line.
        prefix, caller, source = {
            "serverCallback": ("Server", "answer", '    return list(b"ok") if text == "again" else fail(text)'),
            "listenCallback": ("Listener", "hear", "        fail(text)"),
        }[case]
        report = [
            f"{prefix} exception: ValueError: bad first",
            "",
            "At:",
            f"  {script}({line_of('    raise ValueError(f\"bad {text}\")')}): fail",
            f"  {script}({line_of(source)}): {caller}",
            "",
        ]
        after = ["first: b''", "again: b'ok'"] if case == "serverCallback" else ["heard second"]
        assert (out, done.stderr) == ("\n".join(report + after) + "\n", "")
    else:
        # A raising errorCallback or clientCallback: the default hook's lines on standard error.
        where, last = {
            "server errorCallback": ("velotrax errorCallback", "KeyError: 'Server exception: bad_function_call'"),
            "clientCallback": ("velotrax transmit callback", f"KeyError: {list(b'ok')}"),
        }[case]
        printed = [
            f"Exception ignored in: {where!r}",
            "Traceback (most recent call last):",
            f'  File "{script}", line {line_of("    raise KeyError(report)")}, in refuse',
            "    raise KeyError(report)",
            last,
        ]
        assert done.stderr == "\n".join(printed) + "\n"
        assert out == ("first: b''\nagain: b'ok'\n" if case == "server errorCallback" else "")


class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "value, expected",
    [
        ([0, 1, 255], [0, 1, 255]),
        ((9, 8), [9, 8]),
        (bytearray(b"OK"), [79, 75]),
        ([], []),
        (range(3), [0, 1, 2]),
        ((x for x in (4, 5)), [4, 5]),
        ([True, 2], [1, 2]),
        ([Index(), 1], [7, 1]),
        ([1, Index()], [1, 7]),
        ([256], None),
        ([1, -1], None),
        ([2**70], None),
        ([1.0], None),
        ([1, "a"], None),
        (b"OK", None),
        ("OK", None),
        (None, None),
    ],
)
def test_reply_conversion(value, expected):
    server = velotrax.Server("127.0.0.1", 1)
    server.serverCallback = lambda text: value
    if expected is None:
        with pytest.raises(RuntimeError, match="Unable to cast"):
            server.serverCallback("x")
    else:
        assert server.serverCallback("x") == expected


@pytest.mark.parametrize("size", [0, 1, 70000])
def test_large_reply_conversion_round_trips(size):
    data = bytes(i % 256 for i in range(size))
    server = velotrax.Server("127.0.0.1", 1)
    server.serverCallback = lambda text: list(data)
    assert server.serverCallback("x") == list(data)
