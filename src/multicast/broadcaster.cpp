#include "velotrax/multicast/broadcaster.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "velotrax/common/errors.hpp"
#include "velotrax/common/fd.hpp"
#include "velotrax/common/net.hpp"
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
        UniqueFd fd(openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, "broadcast socket creation error"));
        setIntOption(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, 0, kLoopContext);
        setOption(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing, "IP_MULTICAST_IF error: ");
        opened.push_back(std::move(fd));
    }
    sockets.reserve(opened.size());
    for (UniqueFd& fd : opened) sockets.push_back(fd.release());
}

Broadcaster::~Broadcaster() {
    for (const int fd : sockets)
        if (fd >= 0) ::close(fd);
}

void Broadcaster::send(const std::string& message) {
    for (size_t i = 0; i < sockets.size(); ++i) {
        ssize_t sent;
        do sent = ::sendto(sockets[i], message.data(), message.size(), 0,
                           reinterpret_cast<const sockaddr*>(&groupAddress), sizeof groupAddress);
        while (sent < 0 && errno == EINTR);
        if (sent < 0) reportException(systemError("send error", errno));
    }
}

void Broadcaster::enableLoopback(bool enable) {
    for (const int fd : sockets) setIntOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, enable ? 1 : 0, kLoopContext);
}

void Broadcaster::reportException(const std::exception& error) { reportFromCaller(errorCallback, kPrefix, error); }

}  // namespace velotrax
