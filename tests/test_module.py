"""The module's surface and the argument conversions every binding shares."""

import decimal

import pytest

import velotrax

CLASSES = ["Server", "Client", "Broadcaster", "Listener"]
MEMBERS = {
    "Server": ["start", "stop", "errorCallback", "serverCallback", "running"],
    "Client": ["transmit", "setEndpoint", "timeout", "errorCallback", "clientCallback"],
    "Broadcaster": ["send", "enableLoopback", "errorCallback"],
    "Listener": ["start", "stop", "running", "errorCallback", "listenCallback"],
}


def test_module_attributes_in_registration_order():
    assert velotrax.__doc__ == "pybind11 client/server plugin"
    assert velotrax.__version__ == "1.0.5"
    public = [name for name in vars(velotrax) if not name.startswith("_")]
    assert public == CLASSES
    names = list(vars(velotrax))
    assert names.index("Listener") < names.index("__version__")


@pytest.mark.parametrize("name", CLASSES)
def test_class_members_in_registration_order(name):
    cls = getattr(velotrax, name)
    assert cls.__module__ == "velotrax"
    assert [m for m in vars(cls) if not m.startswith("_")] == MEMBERS[name]


@pytest.mark.parametrize(
    "make",
    [
        lambda: velotrax.Server("127.0.0.1", 1),
        lambda: velotrax.Client("127.0.0.1", 1),
        lambda: velotrax.Broadcaster([]),
        lambda: velotrax.Listener([]),
    ],
    ids=CLASSES,
)
def test_no_instance_dictionary(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.undefined = 1


def test_subclassing_allowed():
    class Mine(velotrax.Server):
        pass

    assert Mine("127.0.0.1", 1).running is False


@pytest.mark.parametrize(
    "call",
    [
        lambda: velotrax.Server(address="127.0.0.1", port=1),
        lambda: velotrax.Server("127.0.0.1"),
        lambda: velotrax.Server("127.0.0.1", 1, 2),
        lambda: velotrax.Server("127.0.0.1", 1).start(1),
    ],
    ids=["keywords", "too-few", "too-many", "method-extra-argument"],
)
def test_wrong_call_shapes_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible"):
        call()


@pytest.mark.parametrize(
    "value, accepted",
    [
        (1, True),
        (True, True),
        (2**31 - 1, True),
        (-(2**31), True),
        (decimal.Decimal("7.9"), True),
        (8080.0, False),
        (2**31, False),
        (-(2**31) - 1, False),
        ("80", False),
        (None, False),
    ],
)
def test_int_conversion(value, accepted):
    # Through an int property: the constructors refuse ports out of range on their own.
    client = velotrax.Client("127.0.0.1", 1)
    if accepted:
        client.timeout = value
    else:
        with pytest.raises(TypeError):
            client.timeout = value


@pytest.mark.parametrize(
    "value, expected",
    [(True, True), (0, False), (2, True), (None, False), (2.5, True), ("x", TypeError), ([], TypeError)],
)
def test_bool_conversion(value, expected):
    server = velotrax.Server("127.0.0.1", 1)
    broadcaster = velotrax.Broadcaster([])
    if expected is TypeError:
        with pytest.raises(TypeError):
            server.running = value
        with pytest.raises(TypeError):
            broadcaster.enableLoopback(value)
        assert server.running is False
    else:
        server.running = value
        assert server.running is expected
        broadcaster.enableLoopback(value)


def test_refused_property_value_keeps_old_value():
    client = velotrax.Client("127.0.0.1", 1)
    client.timeout = 9
    with pytest.raises(TypeError):
        client.timeout = 2.5
    assert client.timeout == 9


@pytest.mark.parametrize("interfaces", [[], (), ("127.0.0.1",), ["127.0.0.1", "127.0.0.1"]])
def test_interface_lists_accept_sequences(interfaces):
    velotrax.Broadcaster(interfaces)
    velotrax.Listener(interfaces)


@pytest.mark.parametrize("interfaces", ["127.0.0.1", [1], None])
def test_interface_lists_refuse_others(interfaces):
    with pytest.raises(TypeError):
        velotrax.Broadcaster(interfaces)
    with pytest.raises(TypeError):
        velotrax.Listener(interfaces)


def test_properties_cannot_be_deleted():
    server = velotrax.Server("127.0.0.1", 1)
    with pytest.raises(AttributeError):
        del server.running


def test_subinterpreters_are_refused():
    interpreters = pytest.importorskip("concurrent.interpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.ExecutionFailed, match="does not support loading in subinterpreters"):
            interp.exec("import velotrax")
    finally:
        interp.close()
