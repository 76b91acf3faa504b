"""A Broadcaster on one interface, run inside a network namespace: argv is the interface's
address and a JSON list of texts to send. Prints the reports as one JSON line."""

import json, sys, velotrax
broadcaster = velotrax.Broadcaster([sys.argv[1]])
reports = []
broadcaster.errorCallback = reports.append
for message in json.loads(sys.argv[2]):
    broadcaster.send(message)
print(json.dumps(reports), flush=True)
