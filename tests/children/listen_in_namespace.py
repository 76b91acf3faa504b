"""A Listener on one interface, run inside a network namespace: argv is the interface's address,
how many texts to wait for and for how long. Prints "ready" once started, then one JSON line:
the texts heard and the reports."""

import json, sys, threading, velotrax
interface, count, limit = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
texts, reports, done = [], [], threading.Event()

def take(text):
    texts.append(text)
    if len(texts) >= count:
        done.set()

listener = velotrax.Listener([interface])
listener.listenCallback = take
listener.errorCallback = reports.append
listener.start()
print("ready", flush=True)
done.wait(limit)
listener.stop()
print(json.dumps({"texts": texts, "reports": reports}), flush=True)
