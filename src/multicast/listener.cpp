#include "velotrax/multicast/listener.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <pybind11/pybind11.h>

#include "velotrax/common/errors.hpp"
#include "velotrax/common/interpreter.hpp"
#include "velotrax/common/net.hpp"
#include "velotrax/multicast/group.hpp"

namespace velotrax {

namespace {

constexpr const char* kPrefix = "Listener exception: ";
constexpr long kIdleSleepNs = 100'000'000;
constexpr long kStopStepNs = 500'000'000;
constexpr double kStopLimitSeconds = 5.0;

}  // namespace

Listener::Shared::Shared(const std::vector<std::string>& interfaces) : interfaces(interfaces) {}

Listener::Shared::~Shared() {
    if (leftover) ::close(socket_fd);
    if (interpreterExiting()) {
        keepForExit(listenCallback);
        keepForExit(errorCallback);
    }
}

void Listener::Shared::openSocket() {
    if (leftover) {
        ::close(socket_fd);
        socket_fd = -1;
        leftover = false;
    }
    socket_fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const int fd = socket_fd;
    if (fd < 0) throwSystemError("listener socket creation error", errno);
    leftover = true;  // until the worker owns it
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1, "listener socket reuse error");
    addNonBlockingFlag(fd, "listener error getting socket flags", "listener error setting socket to non-blocking");

    bindAddress = sockaddr_in{};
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
    running = true;
}

void Listener::Shared::run() {
    {
        const WorkerThreadState threadState;
        while (running) {
            try {
                if (!receiveOne()) sleepFor(kIdleSleepNs);
            } catch (const std::exception& error) {
                reportException(error);
            }
        }
    }
    closeSocket();
}

// Takes one datagram, if one is waiting, to listenCallback; false when none was.
bool Listener::Shared::receiveOne() {
    char buffer[1024] = {};
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t received =
        ::recvfrom(socket_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) {
        if (errno == EAGAIN) return false;
        throwSystemError("socket recvfrom error", errno);
    }
    const std::string text(buffer, ::strnlen(buffer, static_cast<size_t>(received)));
    withInterpreter([&] {
        const ListenCallback callback = listenCallback;  // our own copy: Python may replace the slot
        if (callback) callback(text);
    });
    return true;
}

void Listener::Shared::closeSocket() {
    int closeError = 0;
    worker.finish([&] {
        const int fd = socket_fd;
        if (fd < 0) return;
        if (::close(fd) == 0)
            socket_fd = -1;
        else
            closeError = errno;
    });
    if (closeError != 0) reportException(systemError("socket close exception", closeError));
}

void Listener::Shared::reportException(const std::exception& error) { reportFromWorker(errorCallback, kPrefix, error); }

Listener::Listener(const std::vector<std::string>& interfaces) : shared(std::make_shared<Shared>(interfaces)) {}

Listener::~Listener() {
    shared->running = false;
    awaitWorkerExit(shared);
}

void Listener::start() {
    shared->worker.start(
        "listener already running", [this] { shared->openSocket(); }, [keep = shared] { keep->run(); });
    shared->leftover = false;  // the worker owns the socket now
}

void Listener::stop() {
    Shared& s = *shared;
    s.running = false;
    const auto begin = std::chrono::steady_clock::now();
    pybind11::gil_scoped_release unlocked;  // a worker inside a callback needs the lock to finish
    for (;;) {
        sleepFor(kStopStepNs);
        const double elapsed = secondsSince(begin);
        if (s.socket_fd < 0) return;
        if (elapsed > kStopLimitSeconds) throwSystemError("listener socket close time out error", ETIMEDOUT);
    }
}

}  // namespace velotrax
