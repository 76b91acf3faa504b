"""The main thread ends while a worker is in the named state (python exit_while_busy.py STATE);
the interpreter must then exit cleanly and promptly. Nothing here imports threading, whose exit
step would change what is tested: the states run at the top level, their objects held to the
end as globals."""

import atexit
import os
import socket
import sys
import time
import warnings

# Exit handlers run last registered first: these steps run after the module's own handler,
# when the interpreter is already on its way out.
late_exit = []
atexit.register(lambda: [step() for step in late_exit])

import velotrax
from support import LOOPBACK, Slow, free_port, read_request, start_busy


def never_accepting(backlog):
    sock = socket.socket()
    sock.bind((LOOPBACK, 0))
    sock.listen(backlog)
    return sock


# A Client with ten transmissions to sink under way, each allowed a minute.
def transmitting_to(sink):
    client = velotrax.Client(LOOPBACK, sink.getsockname()[1])
    client.timeout = 60
    client.clientCallback = client.errorCallback = print
    for _ in range(10):
        client.transmit(list(b"hello\r\n"))
    return client


STATE = sys.argv[1]

if STATE == "server_started":
    server = velotrax.Server(LOOPBACK, free_port())
    server.serverCallback = lambda text: bytearray(b"ok")
    server.start()
elif STATE == "many_just_started":
    # Workers that have not got going yet when the main thread ends. Nothing here imports
    # threading, whose exit step would let them run first.
    kept = []
    for _ in range(5):
        server = velotrax.Server(LOOPBACK, 0)
        server.start()
        listener = velotrax.Listener([LOOPBACK])
        listener.start()
        kept += [server, listener]
    assert "threading" not in sys.modules
elif STATE == "exchange_in_progress":
    slow = Slow(1.0)
    server, peer = start_busy("server", slow)
    assert slow.entered.wait(30)
elif STATE == "server_destroyed_during_exit":
    slow = Slow(0.5)
    server, peer = start_busy("server", slow)
    assert slow.entered.wait(30)
    late_exit.append(lambda: globals().pop("server"))
elif STATE == "listener_destroyed_during_exit":
    slow = Slow(0.5)
    listener = velotrax.Listener([LOOPBACK])
    listener.listenCallback = slow
    listener.start()
    # Runs in parallel share the port, and the kernel hands a datagram to one of them:
    # send until this one's callback has been entered.
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(600):
        sender.sendto(b"slow", (LOOPBACK, 8080))
        if slow.entered.wait(0.05):
            break
    assert slow.entered.is_set()
    late_exit.append(lambda: globals().pop("listener"))
elif STATE == "listener_running":
    got = []

    def take(text):
        got.append(text)
        time.sleep(0.002)

    listener = velotrax.Listener([LOOPBACK])
    listener.listenCallback = take
    listener.start()
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i in range(100):
        sender.sendto(b"datagram %d" % i, (LOOPBACK, 8080))
    time.sleep(0.15)  # past the worker's idle sleep: it is delivering when the main thread ends
elif STATE == "transmit_connecting":
    # A backlog of 0 holds one connection; the fillers take it, so later handshakes go
    # unanswered and the transmissions stay in their connect wait.
    sink = never_accepting(0)
    fillers = []
    for _ in range(4):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(sink.getsockname())
        fillers.append(filler)
    client = transmitting_to(sink)
    time.sleep(0.1)
elif STATE == "transmit_waiting":
    # The kernel completes the handshakes; nobody ever reads or answers.
    sink = never_accepting(64)
    client = transmitting_to(sink)
    time.sleep(0.2)
elif STATE == "transmit_about_to_call_back":
    # A peer process takes every request, then answers all of them the moment the main
    # thread here has finished: the replies land while the interpreter exits.
    N = 10
    sink = never_accepting(N)
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    # Sanitizer runtimes keep a thread of their own, which makes fork() warn.
    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
    if os.fork() == 0:
        try:
            sink.settimeout(30)
            conns = []
            for _ in range(N):
                conn, _ = sink.accept()
                conn.settimeout(30)
                read_request(conn)
                conns.append(conn)
            os.write(ready_w, b"r")
            os.read(go_r, 1)
            for i, conn in enumerate(conns):
                conn.sendall(b"reply %d" % i)
                conn.close()
                time.sleep(0.002 * (i % 3))
        finally:
            os._exit(0)
    port = sink.getsockname()[1]
    sink.close()
    client = velotrax.Client(LOOPBACK, port)
    client.timeout = 30
    got = []
    client.clientCallback = client.errorCallback = got.append
    for _ in range(N):
        client.transmit(list(b"ask\r\n"))
    assert os.read(ready_r, 1) == b"r"
    os.write(go_w, b"g")
else:
    raise SystemExit(f"no state {STATE!r}")
