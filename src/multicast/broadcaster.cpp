#include "velotrax/multicast/broadcaster.hpp"

#include <arpa/inet.h>

#include <span>
#include <stdexcept>

#include "velotrax/common/sys/failure.hpp"
#include "velotrax/common/python/report.hpp"
#include "velotrax/common/sys/kernel.hpp"
#include "velotrax/multicast/group.hpp"

namespace velotrax {

namespace {
// The Server's prefix: the Broadcaster's reports have always carried it.
constexpr const char* kPrefix = "Server exception: ";
// The context texts end in ": " before the " : " of every report; they stay as they are.
constexpr const char* kLoopContext = "IP_MULTICAST_LOOP error: ";
}

Broadcaster::Broadcaster(const std::vector<std::string>& interfaces) {
    groupAddress.sin_family = AF_INET;
    groupAddress.sin_port = htons(multicastPort);
    groupAddress.sin_addr.s_addr = ::inet_addr(multicastGroup);

    // Owned here until every socket is ready, so a failure closes all of them.
    std::vector<UniqueFd> opened;
    for (const std::string& interface : interfaces) {
        in_addr outgoing{};
        outgoing.s_addr = ::inet_addr(interface.c_str());
        UniqueFd fd(check(openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, ForkCopy::Kept), "broadcast socket creation error"));
        check(setIntOption(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, 0), kLoopContext);
        check(setOption(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing), "IP_MULTICAST_IF error: ");
        opened.push_back(std::move(fd));
    }
    sockets.reserve(opened.size());
    for (UniqueFd& fd : opened) {
        // Connected, a send names no address for the kernel to copy and check each time. The
        // route is still looked up on every send to a group, so an interface that goes away and
        // comes back fares as it would unconnected. One that cannot connect sends unconnected,
        // and its sends report what is wrong, as they did.
        const bool connected = connectDatagram(fd.get(), groupAddress).ok();
        sockets.push_back({fd.release(), connected});
    }
}

Broadcaster::~Broadcaster() {
    for (const Socket& socket : sockets)
        if (socket.fd >= 0) (void)closeDescriptor(socket.fd);
}

void Broadcaster::send(std::string_view message) {
    const auto bytes = std::as_bytes(std::span(message.data(), message.size()));
    for (const Socket& socket : sockets) {
        try {
            check(socket.connected ? velotrax::send(socket.fd, bytes, 0) : sendTo(socket.fd, bytes, 0, groupAddress),
                  "send error");
        } catch (const std::runtime_error& error) {
            reportException(error);
        }
    }
}

void Broadcaster::enableLoopback(bool enable) {
    for (const Socket& socket : sockets)
        check(setIntOption(socket.fd, IPPROTO_IP, IP_MULTICAST_LOOP, enable ? 1 : 0), kLoopContext);
}

void Broadcaster::reportException(const std::exception& error) { reportFromCaller(errorCallback, kPrefix, error); }

}  // namespace velotrax
