"""What the torture run holds velotrax to, checked as the run goes: each invariant is what
docs/api.md and docs/reliability.md promise. The oracle keeps the history of the run (the last
actions and outcomes), the windows in which a documented failure is allowed (a Server stopped or
dropped, memory cut short, the process stopped), and raises the first violation."""

import collections
import os
import re
import threading
import time

STRERRORS = {os.strerror(e) for e in range(1, 134)}
SYSTEM = r" : (?P<err>.+)"

# A Python error as a report gives it: the type, its message, then "At:" and the frames.
PYTHON_ERROR = r"(?:[\w.]*(?:Error|Exception|Exit|Interrupt)|(?:[\w.]*\.)?Refused)(: .*)?(\n\nAt:\n(  .*\n)*)?"
SERVER_TEXTS = [
    "poll failed" + SYSTEM,
    "accept exception" + SYSTEM,
    "client recv exception" + SYSTEM,
    "recv timeout occurred",
    "client recv select exception" + SYSTEM,
    "bad_function_call",
    "std::bad_alloc",
    PYTHON_ERROR,
    "UnicodeDecodeError: 'utf-8' codec can't decode .*",
    r"Unable to cast Python instance of type <class '\w+'> to C\+\+ type '\?' \(.*\)",
    "server send exception" + SYSTEM,
    r"client connection timed out \(from server\) : Resource temporarily unavailable",
    r"client poll error \(from server\)" + SYSTEM,
    r"client connect exception \(from server\)" + SYSTEM,
    "client close exception" + SYSTEM,
    "client fallback close exception" + SYSTEM,
    "socket close exception" + SYSTEM,
    "send error" + SYSTEM,  # the Broadcaster's, behind the Server's prefix
]
CLIENT_TEXTS = [
    "client connect exception" + SYSTEM,
    "client connection timed out : (Operation now in progress|Resource temporarily unavailable)",
    "client poll error" + SYSTEM,
    "client sent exception" + SYSTEM,
    "client read exception" + SYSTEM,
    "client socket ioctl error" + SYSTEM,
    "std::bad_alloc",
    "MemoryError.*",
]
LISTENER_TEXTS = [
    "socket recvfrom error" + SYSTEM,
    "socket poll error" + SYSTEM,
    "socket close exception" + SYSTEM,
    "std::bad_alloc",
    PYTHON_ERROR,
    "UnicodeDecodeError: 'utf-8' codec can't decode .*",
]
PREFIXES = {"Server exception: ": SERVER_TEXTS, "client receive exception: ": CLIENT_TEXTS,
            "Listener exception: ": LISTENER_TEXTS}
# What transmit itself may raise (docs/api.md, Client).
TRANSMIT_RAISES = ["RuntimeError: Resource temporarily unavailable", "RuntimeError: Invalid argument",
                   "MemoryError: std::bad_alloc", "MemoryError.*"]
# A line velotrax writes to standard output, beside the reports.
OWN_LINES = ["wake_fd written: (8|-1)", "GOT WAKE EVENT"]
# What only a report or one of those lines contains; a peer that receives any of it was sent one.
LEAK_MARKS = [b"exception", b"Exception", b"wake_fd written", b"GOT WAKE EVENT", b"\n\nAt:\n", b"Error: "]


def documented(text, prefixes=PREFIXES):
    """Whether text is a report docs/api.md describes: its prefix, then one of that class's texts,
    a system error's description where the table has one."""
    for prefix, patterns in prefixes.items():
        if text.startswith(prefix):
            rest = text[len(prefix):]
            for pattern in patterns:
                match = re.fullmatch(pattern, rest, re.S)
                if match and (match.groupdict().get("err") is None or match["err"] in STRERRORS):
                    return True
    return False


def documented_raise(text):
    return any(re.fullmatch(p, text, re.S) for p in TRANSMIT_RAISES)


def stdout_line_ok(line, continuing):
    """A line on standard output: a report, velotrax's own line, or a line of a report's
    traceback (continuing: a Python error's report began and has not ended)."""
    if continuing and (line in ("", "At:") or re.fullmatch(r"  .*\(\d+\): .*", line)):
        return True
    if any(re.fullmatch(p, line) for p in OWN_LINES):
        return True
    return documented(line)


def leaked(data):
    return any(mark in data for mark in LEAK_MARKS)


class Violation(Exception):
    def __init__(self, invariant, details):
        super().__init__(invariant)
        self.invariant = invariant
        self.details = details


class Windows:
    """Intervals of time.monotonic() during which something was off, per key: a Server slot's
    down time (from the moment its stop, drop or collection began until it started again), a
    memory cut, the process stopped."""

    def __init__(self):
        self.lock = threading.Lock()
        self.spans = collections.defaultdict(list)  # key -> [[begin, end or None]]

    def begin(self, key, t):
        with self.lock:
            spans = self.spans[key]
            if not spans or spans[-1][1] is not None:
                spans.append([t, None])

    def end(self, key, t):
        with self.lock:
            spans = self.spans[key]
            if spans and spans[-1][1] is None:
                spans[-1][1] = t

    def overlaps(self, key, begin, end, slack=0.5):
        with self.lock:
            for b, e in self.spans.get(key, ()):
                if b <= end + slack and (e is None or e >= begin - slack):
                    return True
        return False

    def covered(self, key, begin, end):
        """Seconds of [begin, end] that the key's spans cover."""
        total = 0.0
        with self.lock:
            for b, e in self.spans.get(key, ()):
                e = time.monotonic() if e is None else e
                total += max(0.0, min(e, end) - max(b, begin))
        return total

    def describe(self, key, begin, end, start):
        with self.lock:
            found = [(b, e) for b, e in self.spans.get(key, ()) if b <= end + 1 and (e is None or e >= begin - 1)]
        return ", ".join(f"{b - start:.2f}-{'open' if e is None else f'{e - start:.2f}'} s" for b, e in found) or "none"


class History:
    """The run's last entries, for the report of a violation."""

    def __init__(self, start, keep=200, log=None):
        self.start = start
        self.entries = collections.deque(maxlen=keep)
        self.lock = threading.Lock()
        self.log = log  # a file that gets every entry, when asked for

    def add(self, text, t=None):
        t = time.monotonic() if t is None else t
        with self.lock:
            entry = f"{t - self.start:8.3f}  {text}"
            self.entries.append(entry)
            if self.log is not None:
                self.log.write(entry + "\n")

    def lines(self):
        with self.lock:
            return list(self.entries)
