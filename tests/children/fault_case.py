"""Runs one fault case in a child interpreter that has the fault library preloaded.

    python fault_case.py '<case as JSON>'

A case names an endpoint, the phase where its faults are armed and the faults themselves
([call, nth, errno, threads, argument]). The child runs cycles of: arm, the phase, disarm, then
one ordinary use of the endpoint. It prints one OUTCOME line of JSON per cycle (what was raised,
what errorCallback got, what the peer got, how many faults fired, whether the ordinary use
worked), then one RESULT line: the descriptors, threads and references left after the first
cycle."""

import ctypes
import gc
import json
import os
import select
import socket
import sys
import time

import velotrax
from support import GROUP, LOOPBACK, MULTICAST_PORT, REQUEST, SLOW, fd_count, free_port, read_request, talk, wait_for

THREADS = {"any": 0, "caller": 1, "worker": 2}

lib = ctypes.CDLL(None)
lib.fi_arm.argtypes = [ctypes.c_char_p, ctypes.c_long, ctypes.c_int, ctypes.c_int, ctypes.c_long]
lib.fi_matched.restype = ctypes.c_long


def arm(faults):
    numbers = []
    for kind, nth, error, threads, arg in faults:
        number = lib.fi_arm(kind.encode(), nth, error, THREADS[threads], arg)
        assert number, "the fault library is not active"
        numbers.append(number)
    return numbers


def thread_count():
    return len(os.listdir("/proc/self/task"))


def settle_threads(expected, limit=10.0):
    deadline = time.monotonic() + limit * SLOW
    while thread_count() > expected and time.monotonic() < deadline:
        time.sleep(0.01)


def call(action):
    """What action raised: 'Type: text', or None."""
    try:
        action()
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    return None


class Endpoint:
    def __init__(self, case):
        self.case = case
        self.reports = []
        self.expect = case["expect"]
        self.counted = None  # a fault that only counts, armed where the phase arms its faults

    def arm(self, faults):
        if self.counted is not None:
            self.counted = arm([self.counted])[0]
        else:
            arm(faults)

    def start_phase(self, endpoint, faults):
        out = {}
        self.arm(faults)
        out["raised"] = call(endpoint.start)
        out["running"] = endpoint.running
        if out["raised"] is None:
            out["fired"] = lib.fi_fired()
            lib.fi_disarm()  # the stop is not part of the phase
            endpoint.stop()
        return out

    def quiet_reports(self):
        """The reports once the expected one came (bounded), or after a short quiet time."""
        if self.expect == "report":
            wait_for(lambda: self.reports, 5)
            time.sleep(0.1 * SLOW)
        else:
            time.sleep(0.2 * SLOW)
        got = list(self.reports)
        self.reports.clear()
        return got


class ServerCase(Endpoint):
    def __init__(self, case):
        super().__init__(case)
        self.port = free_port()
        self.server = self.make()

    def make(self):
        server = velotrax.Server(LOOPBACK, self.port)
        server.serverCallback = lambda text: bytearray(b"re:" + text.encode())
        server.errorCallback = self.reports.append
        return server

    def served(self):
        self.server.start()
        reply = talk(self.port)
        self.server.stop()
        return reply == "re:ping"

    def cycle(self, faults):
        phase, out = self.case["phase"], {}
        if phase == "construct":
            self.arm(faults)
            out["raised"] = call(lambda: self.make())
        elif phase == "start":
            out = self.start_phase(self.server, faults)
        elif phase == "exchange":
            self.server.start()
            self.arm(faults)
            request = b"p" * self.case.get("grow", 0) + REQUEST
            out["peer"] = talk(self.port, request, delay=self.case.get("delay", 0.0))
            out["reports"] = self.quiet_reports()
            out["fired"] = lib.fi_fired()
            lib.fi_disarm()
            out["next"] = talk(self.port)
            self.server.stop()
        elif phase == "stop":
            self.server.start()
            talk(self.port)
            # The worker closes that connection once it sees the peer's end: let it, so that
            # the close armed here is the listening socket's.
            time.sleep(0.2 * SLOW)
            self.arm(faults)
            out["raised"] = call(self.server.stop)
            out["reports"] = self.quiet_reports()
            out["running"] = self.server.running
        return out


class ClientCase(Endpoint):
    def __init__(self, case):
        super().__init__(case)
        self.sink = socket.create_server((LOOPBACK, 0))
        self.sink.setblocking(False)
        self.replies = []
        self.client = velotrax.Client(LOOPBACK, self.sink.getsockname()[1])
        self.client.timeout = 5
        self.client.clientCallback = lambda reply: self.replies.append(bytes(reply).decode())
        self.client.errorCallback = self.reports.append

    def exchange(self, delay=0.0):
        """Transmits and serves the one connection that may come, until the outcome arrives."""
        deadline = time.monotonic() + 15 * SLOW
        served = False
        while not (self.replies or self.reports) and time.monotonic() < deadline:
            readable, _, _ = select.select([self.sink], [], [], 0.02)
            if readable and not served:
                conn, _ = self.sink.accept()
                with conn:
                    conn.setblocking(True)
                    conn.settimeout(10 * SLOW)
                    try:
                        if delay:
                            time.sleep(delay)
                        # A connection with no request is an earlier exchange's, whose report
                        # overtook its connect: this exchange's comes next.
                        if read_request(conn):
                            served = True
                            conn.sendall(b"reply")
                    except OSError:
                        served = True
        time.sleep(0.1 * SLOW)  # a second outcome would come now
        outcome = {"replies": list(self.replies), "reports": list(self.reports)}
        self.replies.clear()
        self.reports.clear()
        return outcome

    def served(self):
        threads = thread_count()
        self.client.transmit(list(REQUEST))
        ok = self.exchange() == {"replies": ["reply"], "reports": []}
        settle_threads(threads)
        return ok

    def cycle(self, faults):
        phase, out = self.case["phase"], {}
        threads = thread_count()
        if phase == "transmit":
            self.arm(faults)
            out["raised"] = call(lambda: self.client.transmit(list(REQUEST)))
            out["fired"] = lib.fi_fired()
            lib.fi_disarm()
            if out["raised"] is None:
                out.update(self.exchange())
        elif phase == "exchange":
            self.arm(faults)
            self.client.transmit(list(REQUEST))
            out.update(self.exchange(self.case.get("delay", 0.0)))
        settle_threads(threads)
        return out


class BroadcasterCase(Endpoint):
    def __init__(self, case):
        super().__init__(case)
        self.receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        self.receiver.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.receiver.bind(("", MULTICAST_PORT))
        self.receiver.setsockopt(
            socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(LOOPBACK)
        )
        self.receiver.settimeout(5 * SLOW)
        self.broadcaster = self.make()

    def make(self):
        broadcaster = velotrax.Broadcaster([LOOPBACK, LOOPBACK])
        broadcaster.errorCallback = self.reports.append
        return broadcaster

    def heard(self, expected=10):
        """The datagrams that arrived, until none has for a moment or expected have."""
        got = []
        self.receiver.settimeout(0.3 * SLOW)
        try:
            while len(got) < expected:
                got.append(self.receiver.recv(2048).decode())
        except TimeoutError:
            pass
        return got

    def served(self):
        self.broadcaster.enableLoopback(True)
        self.broadcaster.send("hello")
        ok = self.heard(expected=2) == ["hello", "hello"]
        self.broadcaster.enableLoopback(False)
        return ok

    def cycle(self, faults):
        phase, out = self.case["phase"], {}
        if phase == "construct":
            self.arm(faults)
            out["raised"] = call(self.make)
        elif phase == "construct-send":
            # Made and used with the faults armed: what a socket that could not connect sends.
            self.arm(faults)
            made = self.make()
            made.enableLoopback(True)
            out["raised"] = call(lambda: made.send("hello"))
            out["reports"] = list(self.reports)
            self.reports.clear()
            out["heard"] = self.heard()
            del made
        elif phase == "loopback":
            self.arm(faults)
            out["raised"] = call(lambda: self.broadcaster.enableLoopback(True))
        elif phase == "send":
            self.broadcaster.enableLoopback(True)
            self.arm(faults)
            out["raised"] = call(lambda: self.broadcaster.send("hello"))
            out["reports"] = list(self.reports)
            self.reports.clear()
            out["heard"] = self.heard()
            self.broadcaster.enableLoopback(False)
        return out


class ListenerCase(Endpoint):
    def __init__(self, case):
        super().__init__(case)
        self.heard = []
        self.listener = velotrax.Listener([LOOPBACK])
        self.listener.listenCallback = self.heard.append
        self.listener.errorCallback = self.reports.append
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def hear(self, text):
        """Sends text to the Listener's port until it is heard (bounded)."""
        deadline = time.monotonic() + 5 * SLOW
        while text not in self.heard and time.monotonic() < deadline:
            self.sender.sendto(text.encode(), (LOOPBACK, MULTICAST_PORT))
            time.sleep(0.05)
        ok = text in self.heard
        self.heard.clear()
        return ok

    def served(self):
        self.listener.start()
        ok = self.hear("hello")
        self.listener.stop()
        return ok

    def cycle(self, faults):
        phase, out = self.case["phase"], {}
        if phase == "start":
            out = self.start_phase(self.listener, faults)
        elif phase == "receive":
            self.listener.start()
            self.hear("first")
            self.arm(faults)
            # Long enough that its text is allocated, not kept inside the string itself.
            out["heard"] = self.hear("during the receive phase")
            out["reports"] = self.quiet_reports()
            self.listener.stop()
        elif phase == "stop":
            self.listener.start()
            self.hear("first")
            self.arm(faults)
            out["raised"] = call(self.listener.stop)
            out["reports"] = self.quiet_reports()
            out["running"] = self.listener.running
        return out


CASES = {"server": ServerCase, "client": ClientCase, "broadcaster": BroadcasterCase, "listener": ListenerCase}


def run(case):
    # Before any worker: once one has been started, it may still be on its way out.
    baseline = thread_count()
    endpoint = CASES[case["endpoint"]](case)
    endpoint.served()  # whatever is made once, on first use, is made now
    debug = hasattr(sys, "gettotalrefcount")
    if case.get("sweep"):
        # Every allocation of the phase in turn: first count them, with a fault that never fires.
        kind, _, error, threads, arg = case["faults"][0]
        endpoint.counted = [kind, 10**9, error, threads, arg]
        endpoint.cycle([])
        calls = lib.fi_matched(endpoint.counted)
        endpoint.counted = None
        lib.fi_disarm()
        endpoint.served()
        plan = [[[kind, n, error, threads, arg]] for n in range(1, calls + 1)]
        plan = plan[:1] + plan + ([plan[-1]] * 2 if debug and plan else [])
    else:
        plan = [case["faults"]] * (4 if debug else 2)
    counts = cycles(endpoint, plan, baseline, debug, report=True)
    # The debug interpreter's total drifts by a few references per callback even when nothing is
    # kept (its blocks do not grow): the same number of cycles without faults gives the drift.
    endpoint.expect = "none"  # no fault, so no report to wait for
    control = cycles(endpoint, [[] for _ in plan], baseline, debug, report=False) if debug else counts
    first = counts[0] if counts else {"fds": 0, "threads": 0, "refs": 0}
    last = counts[-1] if counts else first
    drift = control[-1]["refs"] - control[0]["refs"] if control else 0
    print(
        "RESULT "
        + json.dumps(
            {
                "fds": last["fds"] - first["fds"],
                "threads": last["threads"] - first["threads"],
                "refs": last["refs"] - first["refs"] - drift,
                "cycles": len(plan),
            }
        ),
        flush=True,
    )


def cycles(endpoint, plan, threads, debug, report):
    counts = []
    for faults in plan:
        out = endpoint.cycle(faults)
        out.setdefault("fired", lib.fi_fired())
        lib.fi_disarm()
        out["served"] = endpoint.served()
        # Printed at once, so that the child holds nothing of it when it counts references.
        if report:
            print("OUTCOME " + json.dumps(out), flush=True)
        del out
        gc.collect()
        settle_threads(threads)  # a stopped worker may still be on its way out
        counts.append(
            {"fds": fd_count(), "threads": thread_count(), "refs": sys.gettotalrefcount() if debug else 0}
        )
    return counts


if __name__ == "__main__":
    run(json.loads(sys.argv[1]))
