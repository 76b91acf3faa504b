#include "velotrax/multicast/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <pybind11/pybind11.h>

#include "velotrax/common/endpoint.hpp"
#include "velotrax/common/errors.hpp"
#include "velotrax/common/interpreter.hpp"
#include "velotrax/common/net.hpp"
#include "velotrax/multicast/group.hpp"

namespace velotrax {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPrefix = "Listener exception: ";
// Each wait for a datagram ends after this long, so that the worker sees running cleared.
constexpr WaitLimit kIdleWait = 100ms;
constexpr WorkerSocket::StopWait kStopWait{500ms, 5s, true, "listener socket close time out error"};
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

Listener::Shared::Shared(const std::vector<std::string>& interfaces) : interfaces(interfaces) {}

void Listener::Shared::openGroupSocket() {
    const int fd = openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, "listener socket creation error");
    worker.hold(fd);
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1, "listener socket reuse error");
    addNonBlockingFlag(fd, "listener error getting socket flags", "listener error setting socket to non-blocking");

    sockaddr_in bindAddress{};
    bindAddress.sin_family = AF_INET;
    bindAddress.sin_port = htons(multicastPort);
    bindAddress.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), sizeof bindAddress) < 0)
        throwSystemError("listener socket bind error", errno);

    for (const std::string& interface : interfaces) {
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = ::inet_addr(multicastGroup);
        membership.imr_interface.s_addr = ::inet_addr(interface.c_str());
        setOption(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership,
                  "listener add multicast membership error");
    }
}

void Listener::Shared::run() {
    {
        const WorkerThreadState threadState;
        while (worker.running && !worker.inherited()) {
            try {
                if (!receiveOne()) {
                    short revents = 0;
                    pollOne(worker.socket_fd, POLLIN, kIdleWait, revents, "socket poll error");
                }
            } catch (const std::exception& error) {
                reportException(error);
            }
        }
        // Forked inside a callback: this thread is the child's only one; the parent listens on.
        if (worker.inherited()) return worker.closeInheritedSocket();
    }
    const int closeError = worker.finish();
    if (closeError != 0) reportException(systemError("socket close exception", closeError));
}

// Takes one datagram, if one is waiting, to listenCallback; false when none was.
bool Listener::Shared::receiveOne() {
    char buffer[kDatagramBytes];
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    // MSG_TRUNC: the datagram's whole length, which tells whether it was cut.
    ssize_t received;
    do received = ::recvfrom(worker.socket_fd, buffer, sizeof buffer, MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&sender), &senderLength);
    while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == EAGAIN) return false;
        throwSystemError("socket recvfrom error", errno);
    }
    const bool cut = static_cast<size_t>(received) > sizeof buffer;
    size_t length = ::strnlen(buffer, cut ? sizeof buffer : static_cast<size_t>(received));
    if (cut && length == sizeof buffer) length = withoutCutCharacter(buffer, length);
    const std::string text(buffer, length);
    withInterpreter([&] {
        if (listenCallback) listenCallback(text);
    });
    return true;
}

void Listener::Shared::reportException(const std::exception& error) { reportFromWorker(errorCallback, kPrefix, error); }

std::shared_ptr<Listener::Shared> Listener::Shared::sameSettings() const {
    auto fresh = std::make_shared<Shared>(interfaces);
    fresh->errorCallback = errorCallback;
    fresh->listenCallback = listenCallback;
    return fresh;
}

void Listener::Shared::abandon() noexcept {
    worker.closeInheritedSocket();
    errorCallback.reset();
    listenCallback.reset();
}

Listener::Listener(const std::vector<std::string>& interfaces) : shared(std::make_shared<Shared>(interfaces)) {}

Listener::~Listener() { endWorker(shared); }

void Listener::start() { startWorker(shared, "listener already running", &Shared::openGroupSocket); }

void Listener::stop() {
    leaveInherited(shared);
    const WorkerSocket::StopTarget target = shared->worker.stopTarget();
    shared->worker.running = false;
    shared->worker.awaitStop(kStopWait, target);
}

bool Listener::running() const { return !shared->worker.inherited() && shared->worker.running; }

void Listener::setRunning(bool value) { shared->worker.running = value; }

}  // namespace velotrax
