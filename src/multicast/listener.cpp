#include "velotrax/multicast/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

#include <pybind11/pybind11.h>

#include "velotrax/common/sys/failure.hpp"
#include "velotrax/common/python/report.hpp"
#include "velotrax/common/python/interpreter.hpp"
#include "velotrax/common/sys/kernel.hpp"
#include "velotrax/multicast/group.hpp"

namespace velotrax {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPrefix = "Listener exception: ";
// Each wait for a datagram ends after this long, so that the worker sees running cleared.
constexpr WaitLimit kIdleWait = 100ms;
constexpr size_t kDatagramBytes = 1024;

// Where a datagram was cut, a character may be cut too: its first bytes are dropped, so that
// the rest still reads as text.
size_t withoutCutCharacter(const char* text, size_t length) {
    size_t start = length;
    // A character has at most 4 bytes: look back over at most 3 continuation bytes.
    while (start > 0 && length - start < 4 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) return length;
    const auto lead = static_cast<unsigned char>(text[start - 1]);
    const size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const size_t present = length - (start - 1);
    return present < needed ? start - 1 : length;
}

}  // namespace

ListenerWorker::ListenerWorker(const std::vector<std::string>& interfaces) : interfaces(interfaces) {}

void ListenerWorker::open() {
    const int fd = check(openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), "listener socket creation error");
    lifecycle.hold(fd);
    check(setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1), "listener socket reuse error");
    const int flags = check(statusFlags(fd), "listener error getting socket flags");
    check(setStatusFlags(fd, flags | O_NONBLOCK), "listener error setting socket to non-blocking");

    sockaddr_in bindAddress{};
    bindAddress.sin_family = AF_INET;
    bindAddress.sin_port = htons(multicastPort);
    bindAddress.sin_addr.s_addr = htonl(INADDR_ANY);
    check(bindTo(fd, bindAddress), "listener socket bind error");

    for (const std::string& interface : interfaces) {
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = ::inet_addr(multicastGroup);
        membership.imr_interface.s_addr = ::inet_addr(interface.c_str());
        check(setOption(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership),
              "listener add multicast membership error");
    }
}

bool ListenerWorker::step() {
    if (!receiveOne()) {
        short revents = 0;
        check(pollOne(lifecycle.socket_fd, POLLIN, kIdleWait, revents), "socket poll error");
    }
    return true;
}

// Takes one datagram, if one is waiting, to listenCallback; false when none was.
bool ListenerWorker::receiveOne() {
    char buffer[kDatagramBytes];
    sockaddr_in sender{};
    // MSG_TRUNC: the datagram's whole length, which tells whether it was cut.
    const SysResult result = receiveFrom(lifecycle.socket_fd, std::as_writable_bytes(std::span(buffer)), MSG_TRUNC, sender);
    if (result.error() == EAGAIN) return false;
    const long received = check(result, "socket recvfrom error");
    const bool cut = static_cast<size_t>(received) > sizeof buffer;
    size_t length = ::strnlen(buffer, cut ? sizeof buffer : static_cast<size_t>(received));
    if (cut && length == sizeof buffer) length = withoutCutCharacter(buffer, length);
    const std::string text(buffer, length);
    withInterpreter([&] {
        if (listenCallback) listenCallback(text);
    });
    return true;
}

void ListenerWorker::reportException(const std::exception& error) { reportFromWorker(errorCallback, kPrefix, error); }

std::shared_ptr<ListenerWorker> ListenerWorker::sameSettings() const {
    auto fresh = std::make_shared<ListenerWorker>(interfaces);
    fresh->errorCallback = errorCallback;
    fresh->listenCallback = listenCallback;
    return fresh;
}

}  // namespace velotrax
