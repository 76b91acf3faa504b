#include "velotrax/server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "velotrax/common/errors.hpp"
#include "velotrax/common/interpreter.hpp"
#include "velotrax/common/net.hpp"

namespace velotrax {

namespace {

constexpr const char* kPrefix = "Server exception: ";
constexpr int kBacklog = 5;
constexpr int kReceiveWaitMs = 3000;
constexpr int kSendWaitMs = 5000;
constexpr double kStopLimitSeconds = 5.0;
constexpr long kStopStepNs = 10'000'000;

// Reads one request: until what has arrived ends in CR LF, or the peer stops sending. A NUL
// drops the rest of the read it arrives in.
std::string receiveRequest(int fd) {
    std::string text;
    char chunk[1024];
    for (;;) {
        const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
        if (received > 0) {
            const void* nul = std::memchr(chunk, '\0', static_cast<size_t>(received));
            text.append(chunk, nul ? static_cast<const char*>(nul) - chunk : received);
            if (text.ends_with("\r\n")) return text;
        } else if (received == 0) {
            return text;
        } else if (errno == EAGAIN) {
            short revents = 0;
            if (pollOne(fd, POLLIN, kReceiveWaitMs, revents, "client recv select exception") == 0)
                throw std::runtime_error("recv timeout occurred");
        } else {
            throwSystemError("client recv exception", errno);
        }
    }
}

void sendReply(int fd, const ByteBuffer& reply) {
    size_t sent = 0;
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away must not kill a host that keeps SIGPIPE's default.
        const ssize_t result = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (result > 0) {
            sent += static_cast<size_t>(result);
        } else if (result == 0) {
            return;
        } else if (errno == EAGAIN) {
            const int sendError = errno;
            short revents = 0;
            if (pollOne(fd, POLLOUT, kSendWaitMs, revents, "client poll error (from server)") == 0)
                throwSystemError("client connection timed out (from server)", sendError);
            if (revents & POLLOUT) {
                const int pending = pendingError(fd, "client connect exception (from server)");
                if (pending != 0) throwSystemError("client connect exception (from server)", pending);
            }
        } else {
            throwSystemError("server send exception", errno);
        }
    }
}

}  // namespace

Server::Shared::Shared(const std::string& address, int port)
    : address(address), port(port), wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Server::Shared::~Shared() {
    if (leftover) ::close(server_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    if (interpreterExiting()) {
        keepForExit(serverCallback);
        keepForExit(errorCallback);
    }
}

void Server::Shared::openListeningSocket() {
    if (leftover) {
        ::close(server_fd);
        server_fd = -1;
        leftover = false;
    }
    server_fd = openSocket(AF_INET, SOCK_STREAM, 0, "server socket create exception");
    leftover = true;  // until the worker owns it
    const int fd = server_fd;
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1, "server setsockopt SO_REUSEADDR exception");
    setNonBlocking(fd, "server ioctl exception");

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    // inet_aton accepts what inet_addr accepts but tells "255.255.255.255" from a failure; the
    // kernel would take a bind to the all-ones address and listen where nobody can connect.
    if (!address.empty() && ::inet_aton(address.c_str(), &local.sin_addr) == 0)
        throwSystemError("server bind exception", EADDRNOTAVAIL);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
        throwSystemError("server bind exception", errno);
    if (::listen(fd, kBacklog) < 0) throwSystemError("server listen exception", errno);

    // A wake left by a stop that no worker saw must not end the new worker at once.
    std::uint64_t stale;
    while (::read(wake_fd, &stale, sizeof stale) == sizeof stale) {
    }
    running = true;
    poll_fds[0] = {fd, POLLIN, 0};
    poll_fds[1] = {wake_fd, POLLIN, 0};
}

void Server::Shared::run() {
    {
        const WorkerThreadState threadState;
        while (running) {
            int client_fd = -1;
            try {
                if (!pass(client_fd)) break;
            } catch (const std::exception& error) {
                reportException(error);
                if (client_fd >= 0 && ::close(client_fd) < 0)
                    reportException(systemError("client fallback close exception", errno));
            }
        }
    }
    closeListeningSocket();
}

// One wait and what it brings; false when woken to stop.
bool Server::Shared::pass(int& client_fd) {
    if (::poll(poll_fds, 2, -1) < 0) {
        if (errno == EINTR) return true;
        throwSystemError("poll failed", errno);
    }
    if (poll_fds[1].revents & POLLIN) {
        writeLine("GOT WAKE EVENT");
        std::uint64_t value;
        [[maybe_unused]] const ssize_t ignored = ::read(wake_fd, &value, sizeof value);
        return false;
    }
    if (poll_fds[0].revents & POLLIN) serveConnection(client_fd);
    return true;
}

void Server::Shared::serveConnection(int& client_fd) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const int fd = ::accept(server_fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (fd < 0) {
        if (errno == EAGAIN) return;
        throwSystemError("accept exception", errno);
    }
    client_fd = fd;
    setNonBlocking(fd, "ioctl exception");

    std::string request = receiveRequest(fd);
    if (request.size() >= 2) request.resize(request.size() - 2);

    const ByteBuffer reply = withInterpreter([&]() -> const ByteBuffer {
        const ServerCallback callback = serverCallback;  // our own copy: Python may replace the slot
        return callback(request);                         // std::bad_function_call when empty
    });
    sendReply(fd, reply);

    client_fd = -1;  // from here on the fallback close must not close it again
    if (::close(fd) < 0) throwSystemError("client close exception", errno);
}

void Server::Shared::closeListeningSocket() {
    int closeError = 0;
    worker.finish([&] {
        const int fd = server_fd;
        if (fd < 0) return;
        if (::close(fd) == 0)
            server_fd = -1;
        else
            closeError = errno;
    });
    if (closeError != 0) reportException(systemError("socket close exception", closeError));
}

void Server::Shared::reportException(const std::exception& error) { reportFromWorker(errorCallback, kPrefix, error); }

Server::Server(const std::string& address, int port) : shared(std::make_shared<Shared>(address, port)) {}

Server::~Server() {
    if (shared->worker.active()) {
        shared->running = false;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(shared->wake_fd, &one, sizeof one);
    }
    awaitWorkerExit(shared);
}

void Server::start() {
    shared->worker.start(
        "server already running", [this] { shared->openListeningSocket(); },
        [keep = shared] { keep->run(); });
    shared->leftover = false;  // the worker owns the socket now
}

void Server::stop() {
    Shared& s = *shared;
    s.running = false;
    const std::uint64_t one = 1;
    const ssize_t written = ::write(s.wake_fd, &one, sizeof one);
    writeLine("wake_fd written: " + std::to_string(written));
    const auto begin = std::chrono::steady_clock::now();
    if (s.server_fd < 0) return;

    pybind11::gil_scoped_release unlocked;  // a worker inside a callback needs the lock to finish
    for (;;) {
        sleepFor(kStopStepNs);
        if (secondsSince(begin) > kStopLimitSeconds) {
            if (s.server_fd >= 0) throwSystemError("server socket close time out error", ETIMEDOUT);
            return;
        }
        if (s.server_fd < 0) return;
    }
}

}  // namespace velotrax
