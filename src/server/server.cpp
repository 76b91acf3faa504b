#include "velotrax/server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include <pybind11/pybind11.h>

#include "velotrax/common/lifecycle/endpoint.hpp"
#include "velotrax/common/sys/failure.hpp"
#include "velotrax/common/python/report.hpp"
#include "velotrax/common/python/interpreter.hpp"
#include "velotrax/common/sys/kernel.hpp"
#include "velotrax/common/python/output.hpp"
#include "velotrax/common/sys/streams.hpp"

namespace velotrax {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPrefix = "Server exception: ";
constexpr int kBacklog = 5;
constexpr WaitLimit kReceiveWait = 3s;
constexpr WaitLimit kSendWait = 5s;
// How long the worker rests after accept failed for lack of descriptors or memory: the waiting
// peer stays queued, and retrying at once would only spin.
constexpr int kShortagePauseMs = 100;
// The request framing works on pieces of this size; a read takes up to kReadSize at once.
constexpr size_t kPiece = 1024;
constexpr size_t kReadSize = 64 * 1024;
// The worker's read buffer, which holds the request text too, stays from one exchange to the
// next, so that a request reuses the memory of the one before instead of mapping and faulting
// fresh pages. Grown past this bound by a large request, it is given back after the exchange,
// so that one huge request does not stay for the server's life.
constexpr size_t kKeptBufferBytes = 8 * 1024 * 1024;
// The first entries of the poll set; lingering connections follow.
constexpr size_t kListening = 0, kWake = 1, kFirstLingering = 2;

constexpr SendTexts kReplyTexts{
    "client poll error (from server)",
    "client connection timed out (from server)",
    "client connect exception (from server)",
    "server send exception",
};

// Whether a failed call lacked descriptors or memory rather than met a bad peer.
bool isResourceShortage(int error) noexcept {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The last two characters go however the request ended; a shorter text is kept whole.
Request withoutTerminator(Request request) {
    if (request.text.size() >= 2) request.text.remove_suffix(2);
    return request;
}

// What one pass over received text found: how many bytes come before the first NUL (all of them
// when there is none), and whether any of those is 128 or more.
struct Scan {
    size_t kept;
    bool high;
};

using Bytes = unsigned char __attribute__((vector_size(16)));

Bytes load(const char* at) {
    Bytes bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    return bytes;
}

// Whether any byte of bytes has its top bit set.
bool anyTopBit(Bytes bytes) {
#if defined(__SSE2__)
    return _mm_movemask_epi8(reinterpret_cast<__m128i>(bytes)) != 0;
#elif defined(__aarch64__)
    return vmaxvq_u8(reinterpret_cast<uint8x16_t>(bytes)) >= 0x80;
#else
    std::uint64_t lanes[2];
    std::memcpy(lanes, &bytes, sizeof lanes);
    return ((lanes[0] | lanes[1]) & 0x8080808080808080u) != 0;
#endif
}

// The NUL search and the check for bytes of 128 or more in one pass, 64 bytes a step: the least
// byte of a step is 0 where it holds a NUL, and the bytes before one are or-ed together.
Scan scanText(const char* data, size_t size) {
    Bytes any{};
    size_t at = 0;
    for (; at + 64 <= size; at += 64) {
        const Bytes a = load(data + at), b = load(data + at + 16), c = load(data + at + 32), d = load(data + at + 48);
        const Bytes ab = a < b ? a : b, cd = c < d ? c : d;
        const Bytes least = ab < cd ? ab : cd;
        if (anyTopBit(reinterpret_cast<Bytes>(least == 0))) break;  // the NUL is found below
        any |= (a | b) | (c | d);
    }
    unsigned char rest = 0;
    for (; at < size && data[at] != '\0'; ++at) rest |= static_cast<unsigned char>(data[at]);
    return {at, anyTopBit(any) || rest >= 0x80};
}

// Takes the received bytes at data + length into the text that ends there, kPiece bytes at a
// time from the start of the read, as reads of kPiece bytes would take them: a NUL drops the rest
// of its piece. True when the text ends in CR LF after a piece, which ends the request; what
// follows is dropped.
bool takeRead(char* data, size_t& length, size_t received, bool& ascii) {
    const auto framed = [data](const char* textEnd) {
        return textEnd - data >= 2 && textEnd[-2] == '\r' && textEnd[-1] == '\n';
    };
    const char* piece = data + length;
    const char* const end = piece + received;
    while (piece < end) {
        if (piece == data + length) {
            // In place: the pieces up to the first after which the text would end in CR LF are
            // scanned in one pass. Only a NUL among them changes where the text ends.
            const char* stop = piece;
            bool ends;
            do {
                stop += std::min<size_t>(kPiece, end - stop);
                ends = framed(stop);
            } while (!ends && stop < end);
            const Scan scan = scanText(piece, stop - piece);
            if (scan.high) ascii = false;
            length += scan.kept;
            if (scan.kept == static_cast<size_t>(stop - piece)) {
                if (ends) return true;
                piece = stop;
                continue;
            }
            // The NUL drops the rest of its piece; the pieces after it move down, one at a time.
            piece += std::min<size_t>((scan.kept / kPiece + 1) * kPiece, end - piece);
        } else {
            const char* const pieceEnd = piece + std::min<size_t>(kPiece, end - piece);
            const Scan scan = scanText(piece, pieceEnd - piece);
            if (scan.high) ascii = false;
            std::memmove(data + length, piece, scan.kept);
            length += scan.kept;
            piece = pieceEnd;
        }
        if (framed(data + length)) return true;
    }
    return false;
}

// The request as the str that decoding it as UTF-8 makes. ASCII text, known so from the
// receiving, is copied without a second scan.
pybind11::object requestStr(const Request& request) {
    const auto size = static_cast<Py_ssize_t>(request.text.size());
    PyObject* text = request.ascii ? PyUnicode_New(size, 127) : PyUnicode_DecodeUTF8(request.text.data(), size, nullptr);
    if (text == nullptr) throw pybind11::error_already_set();
    if (request.ascii) std::memcpy(PyUnicode_1BYTE_DATA(text), request.text.data(), request.text.size());
    return pybind11::reinterpret_steal<pybind11::object>(text);
}

// Gives the read buffer's memory back, once the exchange is over and on every path, when a
// request grew it past kKeptBufferBytes.
struct BoundedBuffer {
    RequestBuffer& buffer;
    ~BoundedBuffer() {
        if (buffer.size() > kKeptBufferBytes) buffer.release();
    }
};

}  // namespace

ServerWorker::ServerWorker(const std::string& address, int port)
    : address(address),
      port(port),
      wake_fd(check(openWakeCounter(), "server eventfd create exception")),
      lingering([this](UniqueFd connection) { closeReporting(std::move(connection), "client close exception"); }) {}

void ServerWorker::open() {
    const int fd = check(openSocket(AF_INET, SOCK_STREAM, 0), "server socket create exception");
    lifecycle.hold(fd);
    check(setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1), "server setsockopt SO_REUSEADDR exception");
    // ioctl here and fcntl in the Listener: each socket is made non-blocking as it always was.
    check(setNonBlocking(fd), "server ioctl exception");
    // Accepted connections inherit this time-out and block: each read of the request waits in
    // the read itself, without a poll before it.
    const timeval receiveWait{std::chrono::duration_cast<std::chrono::seconds>(kReceiveWait).count(), 0};
    check(setOption(fd, SOL_SOCKET, SO_RCVTIMEO, &receiveWait, sizeof receiveWait), "server setsockopt SO_RCVTIMEO exception");

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    // inet_aton accepts what inet_addr accepts but tells "255.255.255.255" from a failure; the
    // kernel would take a bind to the all-ones address and listen where nobody can connect.
    if (!address.empty() && ::inet_aton(address.c_str(), &local.sin_addr) == 0)
        throwSystemError("server bind exception", EADDRNOTAVAIL);
    // Taken modulo 65536, a port out of range would listen somewhere nobody asked for.
    if (port < 0 || port > 65535) throwSystemError("server bind exception", EINVAL);
    check(bindTo(fd, local), "server bind exception");
    check(listenOn(fd, kBacklog), "server listen exception");

    // A wake left by a stop that no worker saw must not end the new worker at once.
    (void)takeWakes(wake_fd.get());
}

void ServerWorker::windDown() {
    lingering.endAll();
    buffer.release();  // a stopped server keeps no request memory
}

// One poll waits for a connection, the wake and the lingering peers. (A wait in accept itself
// would save the poll, but accept takes the lowest free descriptor number before it waits, and
// holding one for as long as the server is idle breaks a program's own close-then-reopen of its
// standard descriptors.)
bool ServerWorker::step() {
    events.clear();
    events.push_back({lifecycle.socket_fd, POLLIN, 0});
    events.push_back({wake_fd.get(), POLLIN, 0});
    lingering.pollEntries(events);
    check(pollSet(events, WaitLimit(lingering.msUntilNextBound(LingeringConnections::Clock::now()))), "poll failed");
    if (events[kWake].revents & POLLIN) {
        writeLine("GOT WAKE EVENT");  // the server's own diagnostic line, kept as it is
        (void)takeWakes(wake_fd.get());
        return false;
    }
    lingering.drain(std::span(events).subspan(kFirstLingering), LingeringConnections::Clock::now());
    if (events[kListening].revents & POLLIN) {
        if (UniqueFd connection = acceptNext(); connection.get() >= 0) serve(std::move(connection));
    }
    return true;
}

// The next connection waiting; none when the queue is empty, or when accept failed (reported).
UniqueFd ServerWorker::acceptNext() {
    const SysResult accepted = acceptConnection(lifecycle.socket_fd);
    if (accepted.ok()) {
        // Recorded at once, for a child forked meanwhile (see lingering.hpp).
        inFlight = static_cast<int>(accepted.value);
        return UniqueFd(static_cast<int>(accepted.value));
    }
    const int error = accepted.error();
    if (error == EAGAIN) return {};
    reportException(systemError("accept exception", error));
    if (isResourceShortage(error)) pauseAfterShortage();
    return {};
}

// One exchange: the request, the callback, the reply, then the end. A failure is reported and
// the connection ended at once.
void ServerWorker::serve(UniqueFd connection) {
    const BoundedBuffer bounded{buffer};
    Request request;
    std::size_t sent = 0;
    try {
        buffer.grow(kReadSize);
        request = receiveRequest(connection.get());
        const ByteBuffer reply = callServer(request);
        // Forked inside the callback: this is the child's copy of the worker, and the parent
        // answers. The child's copy of the connection is left to releaseCopies, which the
        // child's stop or drop may already have called from inside the callback.
        if (lifecycle.inherited()) return (void)connection.release();
        sendAll(connection.get(), std::as_bytes(std::span(reply)), kSendWait, kReplyTexts);
        sent = reply.size();
    } catch (const std::exception& error) {
        if (lifecycle.inherited()) return (void)connection.release();
        reportException(error);
        return endReporting(std::move(connection), false, false, "client fallback close exception");
    }
    endServed(std::move(connection), request, sent);
}

// Reads one request into the worker's buffer, which it grows as needed: until what has arrived
// ends in CR LF, or the peer stops sending. Each read waits for bytes, bounded by the receive
// time-out the connection inherited. Whatever is queued is read, then taken kPiece bytes at a
// time as reads of kPiece bytes would take it: a NUL drops the rest of its piece, and the request
// ends with the first piece after which the text ends in CR LF. The text is kept in place at the
// start of the buffer; what follows in the same read is dropped.
Request ServerWorker::receiveRequest(int fd) {
    size_t length = 0;
    size_t total = 0;
    bool ascii = true;
    for (;;) {
        if (buffer.size() - length < kReadSize) buffer.grow(std::max(buffer.size() * 2, length + kReadSize));
        // No more at once: reads of up to the whole buffer made long runs of 1 MiB exchanges up to
        // 3 times slower, the peer's sending stalled while a long copy held the socket.
        char* const data = buffer.data();
        const SysResult result = receive(fd, std::as_writable_bytes(std::span(data + length, kReadSize)), 0, kReceiveWait);
        if (result.error() == EAGAIN && !result.inWait) throw std::runtime_error("recv timeout occurred");
        const long received = check(result, result.inWait ? "client recv select exception" : "client recv exception");
        if (received > 0) {
            total += static_cast<size_t>(received);
            if (takeRead(data, length, static_cast<size_t>(received), ascii))
                return withoutTerminator({{data, length}, ascii, false, total});
        } else {
            return withoutTerminator({{data, length}, ascii, true, total});
        }
    }
}

// A Python callable gets its str made straight from the received bytes.
ByteBuffer ServerWorker::callServer(const Request& request) {
    return withInterpreter([&] {
        if (!serverCallback) throw std::bad_function_call();
        return serverCallback(requestStr(request));
    });
}

// The reply is out, and the write side is shut so that the peer sees the reply end now. A peer
// whose end the request's reading met can send nothing more, and its connection ends at once.
// So does one that has acknowledged the whole reply and sent nothing unread (a FIN after the
// request, as `printf 'req\r\n' | nc` sends, is not unread): the end of the stream went out
// behind the reply, and nothing the peer sends later can take back what it already holds. Any other
// lingers (see LingeringConnections). A failed shutdown (the peer reset) leaves nothing to linger
// for.
void ServerWorker::endServed(UniqueFd connection, const Request& request, std::size_t sent) {
    if (request.peerClosed) return endReporting(std::move(connection), false, true, "client close exception");
    if (!shutdownWrite(connection.get()).ok())
        return endReporting(std::move(connection), true, false, "client close exception");
    if (nothingToLingerFor(connection.get(), request.received, sent))
        return closeReporting(std::move(connection), "client close exception");
    lingering.add(std::move(connection), LingeringConnections::Clock::now());
    inFlight = -1;  // recorded in the lingering set now
}

void ServerWorker::endReporting(UniqueFd connection, bool writeShut, bool peerDone, const char* context) {
    endStream(connection.get(), writeShut, peerDone);
    closeReporting(std::move(connection), context);
}

void ServerWorker::closeReporting(UniqueFd connection, const char* context) {
    // No longer recorded once closed: the number may be another's then.
    int recorded = connection.get();
    inFlight.compare_exchange_strong(recorded, -1);
    if (const SysResult closed = closeDescriptor(connection.release()); !closed.ok())
        reportException(systemError(context, closed.error()));
}

// Waits on the wake counter, without taking the wake, so that a stop still ends the pause. A
// failed wait is only a shorter rest.
void ServerWorker::pauseAfterShortage() {
    short revents = 0;
    (void)pollOne(wake_fd.get(), POLLIN, WaitLimit(kShortagePauseMs), revents);
}

void ServerWorker::releaseCopies() noexcept {
    const int connection = inFlight.exchange(-1);
    if (connection >= 0) (void)closeCopy(connection);
    lingering.releaseCopies();
    lifecycle.closeInheritedSocket();
    (void)closeCopy(wake_fd.release());
}

// What write returned, as stop's line has always shown it: -1 when it failed.
ssize_t ServerWorker::wake() noexcept {
    const SysResult written = signalWake(wake_fd.get());
    return written.ok() ? written.value : -1;
}

void ServerWorker::wakeForStop() {
    writeLine("wake_fd written: " + std::to_string(wake()));  // the server's own diagnostic line
}

void ServerWorker::reportException(const std::exception& error) { reportFromWorker(errorCallback, kPrefix, error); }

std::shared_ptr<ServerWorker> ServerWorker::sameSettings() const {
    auto fresh = std::make_shared<ServerWorker>(address, port);
    fresh->serverCallback = serverCallback;
    fresh->errorCallback = errorCallback;
    return fresh;
}

}  // namespace velotrax
