#pragma once
// TCP client: every transmit runs one exchange on a detached thread, on a copy of the client.
#include <netinet/in.h>

#include <string>

#include "velotrax/common/types.hpp"

namespace velotrax {

class Client {
public:
    // Raises when address is not dotted-quad IPv4 text.
    Client(const std::string& address, int port);

    // Hands a copy of this client, carrying bytes, to a new detached worker; returns at once.
    void transmit(const ByteBuffer& bytes);
    // Raises, keeping the old endpoint, when address is not dotted-quad IPv4 text.
    void setEndpoint(const std::string& address, int port);

    int socket_fd = -1;  // only a worker's copy ever holds an open socket
    sockaddr_in endpoint{};
    int timeout = 5;     // seconds, for each single wait of an exchange
    ByteBuffer payload;  // only a worker's copy carries a request
    ErrorCallback errorCallback;
    ClientCallback clientCallback;

    // One exchange: connect, send payload, read until the peer closes. Raises on failure; the
    // socket is closed on every path.
    ByteBuffer exchange();
};

// The body of a transmit thread: the exchange, then exactly one of clientCallback (the reply)
// or the error route (the failure).
void transmitWorker(Client client);

}  // namespace velotrax
