"""Callback slots: assignment, read-back, replacement while a worker calls, and the error route."""

import threading

import pytest

import velotrax
from conftest import exchange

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


def test_server_callback_read_back_converts_result():
    server = velotrax.Server("127.0.0.1", 1)
    server.serverCallback = lambda text: bytearray(text.encode())
    assert server.serverCallback("OK") == [79, 75]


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


def test_report_without_error_callback_is_one_stdout_line(start_server, capfd):
    _, port = start_server()
    assert exchange(port) == b""
    server_lines = []
    for _ in range(100):  # the report is written on the worker: wait for it, bounded
        server_lines += capfd.readouterr().out.splitlines()
        if "Server exception: bad_function_call" in server_lines:
            break
        threading.Event().wait(0.05)
    assert server_lines.count("Server exception: bad_function_call") == 1


def test_error_callback_failure_reaches_unraisable_hook(start_server, unraisable):
    def errors(report):
        raise KeyError(report)

    _, port = start_server(errors=errors)
    exchange(port)
    exc_type, text = unraisable.wait(1)[0]
    assert exc_type is KeyError and "bad_function_call" in text
    # the worker goes on serving
    server_reply = []
    _, port2 = start_server(callback=lambda t: list(b"ok"))
    server_reply.append(exchange(port2))
    assert server_reply == [b"ok"]


def test_slot_replaced_while_worker_calls(start_server):
    server, port = start_server(callback=lambda t: list(b"A"))
    stop = threading.Event()

    def swap():
        options = [lambda t: list(b"A"), lambda t: list(b"B")]
        for i in range(20000):
            if stop.is_set():
                break
            server.serverCallback = options[i % 2]

    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        replies = {exchange(port) for _ in range(200)}
    finally:
        stop.set()
        swapper.join()
    assert replies <= {b"A", b"B"}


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
