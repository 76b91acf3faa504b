"""The interpreter exits with a Listener running: idle, delivering datagrams, or with a
callback in progress. Prints "leaving" just before it exits."""

import socket, sys, threading, time, velotrax
case = sys.argv[1]  # idle, delivering or inside-callback
inside = threading.Event()

def take(text):
    if case == "inside-callback":
        inside.set()
        time.sleep(1)

listener = velotrax.Listener(["127.0.0.1"])
listener.listenCallback = take
listener.start()
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
for _ in range({"idle": 0, "delivering": 200, "inside-callback": 1}[case]):
    sender.sendto(b"tick", ("239.255.255.247", 8080))
if case == "inside-callback":
    inside.wait(10)
print("leaving", flush=True)
