"""The seeded schedule of a torture run: every action, its time and every choice it makes, drawn
up front from one random.Random(seed). Timing may differ from run to run; the schedule does not.
Each action is a dict with its time "t" (seconds from the start), its kind "a" and its choices.
"""

import random

MIB = 1024 * 1024
SLOTS = 4  # Servers, each on a port of its own

# Replies and requests: mostly small, sometimes large; the largest only in long runs, so that a
# short run stays short.
SHORT_CAPS = (8 * MIB, 16 * MIB)
LONG_CAPS = (32 * MIB, 64 * MIB)

# What a serverCallback is asked to do (see subject.Subject.serve): weights.
MODES = {"ok": 60, "slow": 8, "raise": 7, "odd": 6, "drop": 2, "transmit": 5, "fork": 3, "stopself": 1}
# Modes after which the peer gets no reply, by design.
FAILING = {"raise", "odd", "stopself"}

PEERS = {
    "polite": 30,  # the request, then reads to the end
    "halfclose": 12,  # shuts its sending side after the request
    "after": 12,  # more bytes after the request, while it reads
    "trickle": 8,  # the request in pieces with pauses
    "noread": 4,  # never reads the reply
    "reset": 5,  # resets the connection at some point
    "silent": 2,  # sends nothing
    "badutf8": 6,  # a request that is not UTF-8
    "probe": 4,  # lingers on purpose, and sends until the connection is gone
}

# Per second of the run.
RATES = {
    "peer": 7.0,
    "burst": 0.12,
    "tx": 3.0,
    "restart": 0.06,
    "stop": 0.04,
    "drop": 0.03,
    "cycle": 0.03,
    "listener": 0.04,
    "broadcast": 0.8,
    "datagram": 0.8,
    "fork": 0.12,
    "forkstop": 0.04,
    "itimer": 0.05,
    "storm": 0.15,
    "sigstop": 0.05,
    "stopinrecv": 0.03,
    "cut": 0.05,
    "std": 0.07,
    "stdout_pause": 0.1,
    "stdout_blocking": 0.03,
    "subinterp": 0.05,
    "gc": 0.1,
}


def weighted(rng, table):
    return rng.choices(list(table), weights=list(table.values()))[0]


def size(rng, cap):
    """A byte count: mostly small, now and then up to cap."""
    roll = rng.random()
    low, high = (0, 4096) if roll < 0.75 else (4096, 1 * MIB) if roll < 0.97 else (1 * MIB, cap)
    return rng.randrange(min(low, cap), min(high, cap) + 1)


def request_choices(rng, caps, failing_ok=True):
    modes = MODES if failing_ok else {m: w for m, w in MODES.items() if m not in FAILING}
    mode = weighted(rng, modes)
    arg = 0
    if mode == "slow":
        # Now and then longer than stop's 5 s bound.
        arg = round(rng.choice([rng.uniform(0.05, 1.0), rng.uniform(5.2, 6.0)]), 2)
    elif mode == "odd":
        arg = rng.randrange(5)
    elif mode == "transmit":
        arg = rng.randrange(SLOTS)
    return {"mode": mode, "size": size(rng, caps[1]), "arg": arg, "filler": size(rng, caps[0])}


def peer(rng, caps):
    kind = weighted(rng, PEERS)
    p = {"kind": kind, "k": rng.randrange(SLOTS)}
    p.update(request_choices(rng, caps))
    if kind == "after":
        p["extra"] = rng.choice([1, rng.randrange(2, 4096), rng.randrange(4096, 256 * 1024)])
        p["delay"] = round(rng.uniform(0, 0.05), 3)
        p["hold"] = round(rng.uniform(0, 3), 2)
    elif kind == "trickle":
        p["pieces"] = rng.randrange(2, 8)
        p["gaps"] = [round(rng.uniform(0.02, 0.6), 3) for _ in range(p["pieces"] - 1)]
        p["cuts"] = sorted(rng.random() for _ in range(p["pieces"] - 1))
    elif kind == "noread":
        p["hold"] = round(rng.uniform(0.2, 7), 2)
    elif kind == "reset":
        p["fraction"] = round(rng.random(), 3)
        p["wait"] = round(rng.uniform(0, 0.4), 3)
    elif kind == "halfclose":
        p["crlf"] = rng.random() < 0.6
    elif kind == "probe":
        p.update(mode="slow", arg=0.4, size=rng.randrange(0, 65536), filler=rng.randrange(0, 1024))
    if kind in ("silent", "badutf8"):
        p["mode"] = "ok"
    return p


def make_schedule(seed, seconds, long_caps=False):
    rng = random.Random(seed)
    caps = LONG_CAPS if long_caps else SHORT_CAPS
    total = sum(RATES.values())
    actions = []
    # The first stop during a receive comes early, so that a short run always has one.
    t = 0.0
    pending = [(rng.uniform(4, 8), "stopinrecv")]
    while True:
        t += rng.expovariate(total)
        if t >= seconds:
            break
        pending.append((t, weighted(rng, RATES)))
    for n, (at, kind) in enumerate(pending):
        actions.extend(expand(rng, caps, round(at, 3), kind, n, seconds))
    actions = [a for a in actions if a["t"] < seconds]
    actions.sort(key=lambda a: a["t"])
    for n, action in enumerate(actions):
        action["id"] = n
    return actions


def expand(rng, caps, t, kind, n, seconds):
    """One drawn action as the actions it takes, each with its own time."""
    a = {"t": t, "a": kind}
    if kind == "peer":
        a.update(peer(rng, caps))
        return [a]
    if kind == "burst":
        k = rng.randrange(SLOTS)
        a["peers"] = [{"kind": rng.choice(["polite", "halfclose"]), "k": k, "crlf": True, **request_choices(rng, (4096, 4096), False)}
                      for _ in range(rng.randrange(5, 21))]
        return [a]
    if kind == "stopinrecv":
        a.update(k=rng.randrange(SLOTS), size=rng.randrange(0, 4096), stop=round(rng.uniform(3.6, 4.4), 2),
                 mode="ok", arg=0, filler=rng.randrange(0, 1024), kind="polite")
        return [a]
    if kind == "tx":
        target = rng.choices(["slot", "dead", "hello", "silent"], weights=[80, 8, 8, 4])[0]
        a.update(target=target, client=rng.randrange(3), timeout=rng.choice([0, 1, 2, 5, 5, 5]),
                 callbacks=rng.choices(["both", "reply", "raise", "neither"], weights=[70, 8, 14, 8])[0],
                 k=rng.randrange(SLOTS), **request_choices(rng, (64 * 1024, 1 * MIB)))
        if a["mode"] in ("stopself", "drop"):
            a["mode"] = "ok"
        return [a]
    if kind in ("restart", "stop", "drop", "cycle"):
        k = rng.randrange(SLOTS)
        back = t if kind == "restart" else t + round(rng.uniform(0.2, 3), 3)
        return [{"t": t, "a": kind if kind != "restart" else "stop", "k": k},
                {"t": back, "a": "start", "k": k}]
    if kind == "listener":
        do = rng.choice(["restart", "drop"])
        return [{"t": t, "a": "listener", "do": "stop" if do == "restart" else "drop"},
                {"t": t + round(rng.uniform(0, 2), 3), "a": "listener", "do": "start"}]
    if kind == "broadcast":
        a.update(text=f"D b{n}" + (" raise" if rng.random() < 0.05 else ""), fresh=rng.random() < 0.1)
        return [a]
    if kind == "datagram":
        a.update(text=f"D u{n}" + (" raise" if rng.random() < 0.05 else ""))
        return [a]
    if kind == "fork":
        kind_of = rng.choices(["idle", "exit", "stopcopies", "exec"], weights=[45, 15, 25, 15])[0]
        a.update(kind=kind_of, life=round(rng.uniform(1, 12), 2))
        return [a]
    if kind == "forkstop":
        # An idle child, then its parent stops a Server and starts it again.
        k = rng.randrange(SLOTS)
        return [{"t": t, "a": "fork", "kind": "idle", "life": round(rng.uniform(4, 10), 2)},
                {"t": t + 0.3, "a": "stop", "k": k},
                {"t": t + 0.5, "a": "start", "k": k}]
    if kind == "itimer":
        interval = rng.choice([0.001, 0.005, 0.02])
        return [{"t": t, "a": "itimer", "interval": interval},
                {"t": t + round(rng.uniform(1, 8), 2), "a": "itimer", "interval": 0}]
    if kind == "storm":
        a.update(count=rng.randrange(200, 3000), sig=rng.choice(["SIGUSR1", "SIGUSR2"]),
                 inside=rng.random() < 0.3, salt=rng.randrange(1000))
        return [a]
    if kind == "sigstop":
        a.update(stop=round(rng.uniform(0.05, 1.5), 2))
        return [a]
    if kind == "cut":
        what = rng.choice(["nofile", "as"])
        margin = rng.randrange(0, 12) if what == "nofile" else rng.randrange(24, 160)
        return [{"t": t, "a": "cut", "what": what, "do": "on", "margin": margin},
                {"t": t + round(rng.uniform(0.3, 2), 2), "a": "cut", "what": what, "do": "off"}]
    if kind == "std":
        fd = rng.choices([0, 1, 2], weights=[2, 6, 2])[0]
        span = round(rng.uniform(0.8, 3), 2)
        out = [{"t": t, "a": "std", "fd": fd, "do": "close"},
               {"t": t + span, "a": "std", "fd": fd, "do": "reopen"}]
        # Traffic while it is closed, failing exchanges among it, whose reports are lines.
        for _ in range(rng.randrange(3, 8)):
            p = {"t": round(t + rng.uniform(0.05, span), 3), "a": "peer"}
            p.update(peer(rng, (4096, 4096)))
            if rng.random() < 0.5:
                p.update(kind="polite", mode=rng.choice(["raise", "odd"]))
            out.append(p)
        return out
    if kind == "stdout_pause":
        a.update(pause=round(rng.uniform(0.3, 3), 2))
        return [a]
    if kind == "stdout_blocking":
        return [{"t": t, "a": "stdout_blocking", "blocking": False},
                {"t": t + round(rng.uniform(1, 6), 2), "a": "stdout_blocking", "blocking": True}]
    if kind == "subinterp":
        a.update(kind=rng.choice(["isolated", "legacy"]), imports=rng.random() < 0.5)
        return [a]
    return [a]  # gc
