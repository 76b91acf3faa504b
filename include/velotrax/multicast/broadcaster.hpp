#pragma once
// UDP multicast sender: one socket per local interface, all sending to the fixed group.
#include <netinet/in.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "velotrax/common/python/slots.hpp"

namespace velotrax {

class Broadcaster {
public:
    // One socket per interface address, loopback off; raises (closing every socket) on failure.
    explicit Broadcaster(const std::vector<std::string>& interfaces);
    ~Broadcaster();
    Broadcaster(const Broadcaster&) = delete;
    Broadcaster& operator=(const Broadcaster&) = delete;

    // Sends message as one datagram on every socket; a failure on one socket is reported and the
    // others are still served. message must stay as it is meanwhile, while a report runs the
    // errorCallback too.
    void send(std::string_view message);
    // Lets (or stops) listeners on this host receive what this Broadcaster sends.
    void enableLoopback(bool enable);
    void reportException(const std::exception& error);

    struct Socket {
        int fd;
        bool connected;  // to groupAddress
    };
    sockaddr_in groupAddress{};
    std::vector<Socket> sockets;
    ErrorCallback errorCallback;
};

}  // namespace velotrax
