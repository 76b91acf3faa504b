#include "velotrax/client/client.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "velotrax/common/python/bytes_caster.hpp"
#include "velotrax/common/sys/failure.hpp"
#include "velotrax/common/python/interpreter.hpp"
#include "velotrax/common/python/output.hpp"
#include "velotrax/common/python/slots.hpp"
#include "velotrax/common/sys/streams.hpp"
#include "velotrax/common/sys/threads.hpp"

namespace velotrax {

namespace {

constexpr const char* kPrefix = "client receive exception: ";
// Python callbacks run on this stack too; the interpreter measures it and raises RecursionError
// before running out. The default 8 MiB makes thread start-up dominate short exchanges.
constexpr size_t kWorkerStackBytes = 512 * 1024;
// What the first read of a reply may take; the buffer doubles from there.
constexpr size_t kFirstReplyBytes = 16 * 1024;

constexpr SendTexts kTexts{
    "client poll error",
    "client connection timed out",
    "client connect exception",
    "client sent exception",
};

// timeout seconds as a wait limit; any negative value waits without limit.
WaitLimit waitLimit(int timeoutSeconds) {
    if (timeoutSeconds < 0) return WaitLimit(-1);
    return std::chrono::seconds(timeoutSeconds);
}

sockaddr_in parseEndpoint(const std::string& address, int port) {
    sockaddr_in endpoint{};
    if (::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr) != 1)
        throwSystemError("client set endpoint create invalid ip address", ENXIO);
    // Taken modulo 65536, a port out of range would reach another service.
    if (port < 0 || port > 65535) throwSystemError("client set endpoint create invalid port", EINVAL);
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(static_cast<std::uint16_t>(port));
    return endpoint;
}

}  // namespace

// A reply read straight into the free tail of a buffer that doubles when full. Nothing is
// cleared, and realloc moves a large buffer by remapping its pages rather than copying them; the
// callback's list is made from these bytes, with no copy in between.
class ReplyBuffer {
public:
    ReplyBuffer() : data_(allocate(nullptr, kFirstReplyBytes)), capacity_(kFirstReplyBytes) {}
    ~ReplyBuffer() { std::free(data_); }
    ReplyBuffer(const ReplyBuffer&) = delete;
    ReplyBuffer& operator=(const ReplyBuffer&) = delete;

    // Where the next read goes: at least one byte of room.
    std::span<std::uint8_t> space() {
        if (length_ == capacity_) {
            data_ = allocate(data_, capacity_ * 2);
            capacity_ *= 2;
        }
        return {data_ + length_, capacity_ - length_};
    }
    void filled(size_t bytes) { length_ += bytes; }
    std::span<const std::uint8_t> bytes() const { return {data_, length_}; }

private:
    static std::uint8_t* allocate(std::uint8_t* old, size_t bytes) {
        void* grown = std::realloc(old, bytes);
        if (grown == nullptr) throw std::bad_alloc();  // old is still ours, and freed with us
        return static_cast<std::uint8_t*>(grown);
    }

    std::uint8_t* data_;
    size_t capacity_;
    size_t length_ = 0;
};

Client::Client(const std::string& address, int port) : endpoint(parseEndpoint(address, port)) {}

void Client::setEndpoint(const std::string& address, int port) { endpoint = parseEndpoint(address, port); }

void Client::transmit(ByteBuffer bytes) {
    startDetached([exchange = Exchange(*this, std::move(bytes))]() mutable { exchange.run(); }, kWorkerStackBytes);
}

Exchange::Exchange(const Client& client, ByteBuffer request)
    : endpoint_(client.endpoint),
      waitLimit_(waitLimit(client.timeout)),
      request_(std::move(request)),
      errorCallback_(client.errorCallback),
      clientCallback_(client.clientCallback) {}

UniqueFd Exchange::connect() const {
    UniqueFd socket(check(openSocket(AF_INET, SOCK_STREAM, 0, ForkCopy::Closed), "client socket ioctl error"));
    check(setNonBlocking(socket.get()), "client socket ioctl error");
    // A failure at once is reported as the closing send would report it, with connect's own
    // error: a send on the unconnected socket would only say Broken pipe.
    const SysResult connected = connectTo(socket.get(), endpoint_);
    if (connected.error() != EINPROGRESS)
        check(connected, kTexts.send);
    else if (!awaitReady(socket.get(), POLLOUT, waitLimit_, kTexts))
        throwSystemError(kTexts.timeout, EINPROGRESS);
    return socket;
}

// Then a final send of nothing: where a connect failed at once, that is where it shows, also
// for nothing to send.
void Exchange::send(int fd) const {
    const auto request = std::as_bytes(std::span(request_));
    if (sendAll(fd, request, waitLimit_, kTexts) == request.size()) sendSome(fd, {}, waitLimit_, kTexts);
}

void Exchange::receive(int fd, ReplyBuffer& buffer) const {
    for (;;) {
        const SysResult result = velotrax::receive(fd, std::as_writable_bytes(buffer.space()), 0);
        if (result.error() == EAGAIN) {
            if (!awaitReady(fd, POLLIN, waitLimit_, kTexts)) throwSystemError(kTexts.timeout, EAGAIN);
        } else if (const long received = check(result, "client read exception"); received > 0) {
            buffer.filled(static_cast<size_t>(received));
        } else {
            break;
        }
    }
}

void Exchange::run() {
    std::optional<ReplyBuffer> buffer;
    const ReplyBuffer* reply = nullptr;
    std::string report;
    try {
        const UniqueFd socket = connect();
        send(socket.get());
        receive(socket.get(), buffer.emplace());
        reply = &*buffer;
    } catch (const std::exception& error) {
        // The exchange runs no Python code, so its errors' texts need no interpreter lock.
        report = kPrefix + std::string(error.what());
    }
    if (interpreterExiting()) return;  // nobody can hear it; the slots keep their references
    deliver(reply, report);
}

// Exactly one outcome: the reply to clientCallback, or the failure to errorCallback (or to
// standard output). A reply that cannot become a list (memory) is a failure like any other.
void Exchange::deliver(const ReplyBuffer* reply, std::string& report) {
    if (!errorCallback_ && !clientCallback_) {
        if (!reply) writeLine(report);
        return;
    }
    // One visit to the interpreter: the callback, then the Python references of this exchange.
    callContained("velotrax transmit callback", [&] {
        const struct Release {
            Exchange& exchange;
            ~Release() {
                exchange.errorCallback_.reset();
                exchange.clientCallback_.reset();
            }
        } release{*this};
        if (reply && clientCallback_) {
            pybind11::object list;
            try {
                list = toPython(reply->bytes());  // straight from the reply's bytes
            } catch (pybind11::error_already_set& error) {
                report = kPrefix + std::string(error.what());
                reply = nullptr;
            }
            if (list) return clientCallback_.call(list);
        }
        if (reply) return;
        if (errorCallback_)
            errorCallback_(report);
        else
            writeLine(report);
    });
}

}  // namespace velotrax
