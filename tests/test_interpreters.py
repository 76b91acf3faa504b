"""velotrax runs in the main interpreter only. Its workers enter the interpreter through the
process-wide thread-state calls, which know the main interpreter alone, so an import anywhere
else is refused, and a subinterpreter that tried leaves the main interpreter's endpoints as they
were."""

from child import NO_LEAK_CHECK, in_child

REFUSAL = "velotrax can only be imported in the main interpreter"


def test_subinterpreters_refuse_the_import_and_leave_the_main_one_working():
    # A refused import leaves what pybind11 and CPython set up for the subinterpreter, which
    # neither frees; LeakSanitizer would count it.
    got = in_child(
        """
import _testcapi
from concurrent import interpreters

port = free_port()
server = velotrax.Server(LOOPBACK, port)
server.serverCallback = lambda text: bytearray(b"main:" + text.encode())
server.start()

# A legacy subinterpreter, as embedding applications make; it ends before the exchanges below.
r, w = os.pipe()
legacy = f'''
import os
try:
    import velotrax
    outcome = "imported"
except ImportError as error:
    outcome = "ImportError: " + str(error)
os.write({w}, outcome.encode())
'''
status = _testcapi.run_in_subinterp(legacy)
os.close(w)
legacy_outcome = os.read(r, 4096).decode()
os.close(r)

isolated = interpreters.create()
try:
    isolated.exec("import velotrax")
    isolated_outcome = "imported"
except interpreters.ExecutionFailed as failure:
    isolated_outcome = failure.excinfo.type.__name__ + ": " + failure.excinfo.msg
finally:
    isolated.close()

with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
    peer.sendall(b"after\\r\\n")
    reply = read_to_end(peer).decode()
replies = []
done = threading.Event()
client = velotrax.Client(LOOPBACK, port)
client.clientCallback = lambda data: (replies.append(bytes(data).decode()), done.set())
client.transmit(list(b"client\\r\\n"))
done.wait(10 * SLOW)
server.stop()
result(status=status, legacy=legacy_outcome, isolated=isolated_outcome, reply=reply, client=replies)
""",
        env=NO_LEAK_CHECK,
    )
    assert got["legacy"] == "ImportError: " + REFUSAL, got
    # An isolated interpreter is refused by CPython itself, before the module's own check.
    assert got["isolated"].startswith("ImportError: "), got
    assert "does not support loading in subinterpreters" in got["isolated"], got
    assert (got["reply"], got["client"]) == ("main:after", ["main:client"]), got


def test_endpoints_let_go_of_callbacks_safely_after_a_subinterpreter_existed():
    # Once a subinterpreter has existed, CPython answers "held" to PyGILState_Check on every
    # thread. Each endpoint here ends on its worker, which then lets go of the callbacks without
    # the interpreter lock.
    got = in_child(
        """
from concurrent import interpreters

interpreters.create().close()

port = free_port()
servers = [velotrax.Server(LOOPBACK, port)]

def last_request(text):
    servers.clear()  # the last reference: the Server ends from its own callback
    return bytearray(b"bye")

servers[0].serverCallback = last_request
servers[0].errorCallback = lambda report: None
servers[0].start()
with socket.create_connection((LOOPBACK, port), timeout=10 * SLOW) as peer:
    peer.sendall(b"x\\r\\n")
    reply = read_to_end(peer).decode()

listeners = [velotrax.Listener([LOOPBACK])]
heard = threading.Event()

def last_datagram(text):
    listeners.clear()
    heard.set()

listeners[0].listenCallback = last_datagram
listeners[0].errorCallback = lambda report: None
listeners[0].start()
broadcaster = velotrax.Broadcaster([LOOPBACK])
broadcaster.enableLoopback(True)
for _ in range(50):
    broadcaster.send("hello")
    if heard.wait(0.1 * SLOW):
        break

replied = threading.Event()
client = velotrax.Client(LOOPBACK, free_port())
client.errorCallback = lambda report: replied.set()
client.clientCallback = lambda data: replied.set()
client.transmit(list(b"refused\\r\\n"))
del client  # the transmission holds its callbacks and lets go of them on its own thread
replied.wait(10 * SLOW)
time.sleep(0.5)  # the workers end and let go of what they held
result(reply=reply, heard=heard.is_set())
""",
        env=NO_LEAK_CHECK,
    )
    assert got == {"reply": "bye", "heard": True}
