#pragma once
// TCP client: every transmit runs one exchange on a detached thread of its own.
#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string>

#include "velotrax/common/sys/kernel.hpp"
#include "velotrax/common/python/slots.hpp"
#include "velotrax/common/python/types.hpp"

namespace velotrax {

// The settings that every transmit starts from.
class Client {
public:
    // Raises when address is not dotted-quad IPv4 text.
    Client(const std::string& address, int port);

    // Starts one exchange of bytes on a new detached thread; returns at once.
    void transmit(ByteBuffer bytes);
    // Raises, keeping the old endpoint, when address is not dotted-quad IPv4 text.
    void setEndpoint(const std::string& address, int port);

    sockaddr_in endpoint{};
    int timeout = 5;  // seconds, for each single wait of an exchange
    ErrorCallback errorCallback;
    ClientCallback clientCallback;
};

class ReplyBuffer;

// One transmission, taken from the client's settings at transmit: changing the client later
// changes no exchange already started.
class Exchange {
public:
    // Copies the callback slots: call it holding the interpreter lock.
    Exchange(const Client& client, ByteBuffer request);

    // The body of the transmit thread: the exchange, then exactly one of clientCallback (the
    // reply) or the error route (the failure).
    void run();

private:
    // Each step raises on failure; the socket is closed on every path.
    UniqueFd connect() const;
    void send(int fd) const;
    void receive(int fd, ReplyBuffer& reply) const;
    // reply is null when the exchange failed with report.
    void deliver(const ReplyBuffer* reply, std::string& report);

    sockaddr_in endpoint_;
    WaitLimit waitLimit_;
    ByteBuffer request_;
    ErrorCallback errorCallback_;
    ClientCallback clientCallback_;
};

}  // namespace velotrax
