"""A Server whose interpreter exits while one connection lingers and the worker still sends
another's reply (python exit_while_lingering.py PORT BIG REPLY_FILE): "a" gets the reply file's
bytes, anything else BIG bytes. It says "serving", then exits once its standard input ends."""

import sys

import velotrax

PORT, BIG = int(sys.argv[1]), bytearray(int(sys.argv[2]))
REPLY = open(sys.argv[3], "rb").read()


def answer(text):
    return bytearray(REPLY) if text == "a" else BIG

server = velotrax.Server("127.0.0.1", PORT)
server.serverCallback = answer
server.start()
print("serving", flush=True)
sys.stdin.readline()
# The main thread ends while the worker is still sending B's reply and A lingers.
