#include "velotrax/client/client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

#include <pybind11/pybind11.h>

#include "velotrax/client/receive_buffer.hpp"
#include "velotrax/common/errors.hpp"
#include "velotrax/common/fd.hpp"
#include "velotrax/common/interpreter.hpp"
#include "velotrax/common/net.hpp"
#include "velotrax/common/worker.hpp"

namespace velotrax {

namespace {

constexpr const char* kPrefix = "client receive exception: ";
// Python callbacks run on this stack too; the interpreter measures it and raises RecursionError
// before running out. The default 8 MiB makes thread start-up dominate short exchanges.
constexpr size_t kWorkerStackBytes = 512 * 1024;

void keepPythonReferences(Client& client) {
    keepForExit(client.errorCallback);
    keepForExit(client.clientCallback);
}

// timeout seconds as a poll limit: clamped to what an int holds; any negative value waits forever.
int waitMilliseconds(int timeoutSeconds) {
    if (timeoutSeconds < 0) return -1;
    const long long ms = static_cast<long long>(timeoutSeconds) * 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits for events on fd; raises on time-out, on a failed poll and on a pending socket error.
void awaitReady(int fd, short events, int timeoutMs) {
    // poll leaves errno alone on a time-out: the report names what the call before it left.
    const int before = errno;
    short revents = 0;
    if (pollOne(fd, events, timeoutMs, revents, "client poll error") == 0)
        throwSystemError("client connection timed out", before);
    if (revents & events) {
        const int pending = pendingError(fd, "client connect exception");
        if (pending != 0) throwSystemError("client connect exception", pending);
    }
}

sockaddr_in parseEndpoint(const std::string& address, int port) {
    sockaddr_in endpoint{};
    if (::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr) != 1)
        throwSystemError("client set endpoint create invalid ip address", ENXIO);
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(static_cast<std::uint16_t>(port));
    return endpoint;
}

}  // namespace

Client::Client(const std::string& address, int port) : endpoint(parseEndpoint(address, port)) {}

void Client::setEndpoint(const std::string& address, int port) { endpoint = parseEndpoint(address, port); }

void Client::transmit(const ByteBuffer& bytes) {
    Client copy = *this;  // the caller holds the interpreter lock, which copying the slots needs
    copy.payload = bytes;
    startDetached([copy = std::move(copy)]() mutable { transmitWorker(std::move(copy)); }, kWorkerStackBytes);
}

ByteBuffer Client::exchange() {
    const UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    socket_fd = socket.get();
    // A failed socket() shows here, as EBADF.
    setNonBlocking(socket_fd, "client socket ioctl error");
    const int waitMs = waitMilliseconds(timeout);

    // Any other connect failure shows in the first send.
    if (::connect(socket_fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) < 0 && errno == EINPROGRESS)
        awaitReady(socket_fd, POLLOUT, waitMs);

    size_t sent = 0;
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away must not kill a host that keeps SIGPIPE's default.
        const ssize_t result = ::send(socket_fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
        if (result > 0)
            sent += static_cast<size_t>(result);
        else if (result == 0)
            break;
        else if (errno == EAGAIN)
            awaitReady(socket_fd, POLLOUT, waitMs);
        else
            throwSystemError("client sent exception", errno);
    }

    ReceiveBuffer buffer;
    ByteBuffer reply;
    for (;;) {
        const ssize_t result = ::recv(socket_fd, buffer.data(), buffer.size(), 0);
        if (result > 0) {
            buffer.used(static_cast<size_t>(result));
            reply.insert(reply.end(), buffer.data(), buffer.data() + result);
        } else if (result == 0)
            break;
        else if (errno == EAGAIN)
            awaitReady(socket_fd, POLLIN, waitMs);
        else
            throwSystemError("client read exception", errno);
    }
    return reply;
}

void transmitWorker(Client client) {
    std::optional<ByteBuffer> reply;
    std::string report;
    try {
        reply = client.exchange();
    } catch (const std::exception& error) {
        // The exchange runs no Python code, so its errors' texts need no interpreter lock.
        report = kPrefix + std::string(error.what());
    }
    if (interpreterExiting()) return keepPythonReferences(client);
    if (!reply && !client.errorCallback) writeLine(report);
    if (!client.errorCallback && !client.clientCallback) return;

    // One visit to the interpreter: the callback, then the Python references of this copy.
    callContained("velotrax transmit callback", [&] {
        const struct Release {
            Client& copy;
            ~Release() {
                copy.errorCallback = nullptr;
                copy.clientCallback = nullptr;
            }
        } release{client};
        if (reply) {
            if (client.clientCallback) client.clientCallback(*reply);
        } else if (client.errorCallback) {
            client.errorCallback(report);
        }
    });
    // Still set only when exit began while this thread waited for the lock.
    if (client.errorCallback || client.clientCallback) keepPythonReferences(client);
}

}  // namespace velotrax
