"""Wrong uses of velotrax that the stubs must reject. Each "# E: code" names the mypy error code
expected on its line; every other line must check clean. Never run: each line fails at run time."""

import velotrax


def reply_text(request: str) -> str:
    return request


def reply_bytes(request: str) -> bytes:
    return request.encode()


def on_reply(reply: str) -> None:
    print(reply)


server = velotrax.Server("127.0.0.1", "5000")  # E: arg-type
server = velotrax.Server("127.0.0.1", 5000.0)  # E: arg-type
server.serverCallback = reply_text  # E: assignment
server.serverCallback = reply_bytes  # E: assignment
server.errorCallback = lambda: None  # E: assignment
server.start("now")  # E: call-arg

client = velotrax.Client("127.0.0.1", 5000)
client.transmit(b"ping\r\n")  # E: arg-type
client.transmit("ping\r\n")  # E: arg-type
client.clientCallback = on_reply  # E: assignment
client.timeout = "5"  # E: assignment
client.timeout = 2.5  # E: assignment
client.transmit([104, 105.0])  # E: list-item
client.setEndpoint("127.0.0.1", port=5000)  # E: call-arg

listener = velotrax.Listener("127.0.0.1")  # E: arg-type
listener.listenCallback = on_reply
listener.listenCallback = client.transmit  # E: assignment
broadcaster = velotrax.Broadcaster(["127.0.0.1"])
broadcaster.send(["hello"])  # E: arg-type
broadcaster.send(memoryview(b"hello"))  # E: arg-type
broadcaster.loopback = True  # E: attr-defined
