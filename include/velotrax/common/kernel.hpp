#pragma once
// The only place where velotrax calls the system for sockets, waits, descriptors and the wake
// counter: one short function per call. Each retries a call that a signal interrupted (a wait
// resumes with the time it had left), and either raises "<context> : <description>" with the
// call's errno or, where the caller decides what a failure means, returns it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace velotrax {

// A wait limit: negative waits without limit.
using WaitLimit = std::chrono::milliseconds;

// ---- Descriptors
//
// Every descriptor velotrax opens is numbered above 2, so that a program that closed its standard
// streams never has a report line written into a peer's connection, and is recorded until its
// close, so that a child made by fork() keeps no copy of the parent's ports and connections open
// (see ForkCopy).

// What a child made by fork() does with its copy of a descriptor, as fork returns.
enum class ForkCopy {
    // Left open: the child's copy of the object goes on using it (a Broadcaster's sockets).
    Kept,
    // Replaced by a placeholder: the number stays taken until the child's object lets it go, so
    // it is never closed twice, but the port or connection behind it is the parent's alone.
    Covered,
    // Closed: its owner is a thread of the parent's, which the child does not have.
    Closed,
};

// close. Never retried: the descriptor is gone even when close reports a signal. 0, or the errno
// of a failed close.
int closeDescriptor(int fd) noexcept;

// In a child made by fork(): closes fd if it still holds the placeholder put over the parent's
// descriptor there (a record of the parent's may name one that the parent closed as the child
// was made, or a number the child has used for something else since).
void closeCopy(int fd) noexcept;

// The fork handlers' part: before the fork no descriptor is opened or closed, so that each is in
// the record exactly while it is open; in the child each is dealt with as its ForkCopy says.
void holdDescriptorsForFork() noexcept;
void releaseDescriptorsInParent() noexcept;
void coverDescriptorsInChild() noexcept;

// Closes its descriptor when it goes out of scope, unless released first.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) closeDescriptor(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// socket(domain, type | SOCK_CLOEXEC, protocol): a program that velotrax's host starts must not
// inherit a port or hold a peer's connection open.
int openSocket(int domain, int type, int protocol, const char* context, ForkCopy copy = ForkCopy::Covered);

// Whether a failed call lacked descriptors or memory rather than met a bad peer.
bool isResourceShortage(int error) noexcept;

// ---- Options

// setsockopt with a value of any size.
void setOption(int fd, int level, int option, const void* value, socklen_t length, const char* context);

// setsockopt with a 4-byte value.
void setIntOption(int fd, int level, int option, int value, const char* context);

// ioctl(FIONBIO, 1): how the TCP sockets are made non-blocking.
void setNonBlocking(int fd, const char* context);

// fcntl: adds O_NONBLOCK to the status flags, as the Listener's socket is made non-blocking.
void addNonBlockingFlag(int fd, const char* getContext, const char* setContext);

// The socket's pending error (SO_ERROR); 0 when none.
int pendingError(int fd, const char* context);

// From TCP_INFO: the bytes the peer acknowledged, the bytes received (the peer's FIN counts as
// one), and whether the peer's FIN has arrived. False when the system cannot tell.
struct TcpCounters {
    std::uint64_t acked = 0;
    std::uint64_t received = 0;
    bool peerFinished = false;
};
bool tcpCounters(int fd, TcpCounters& counters) noexcept;

// ---- Addresses and connections

void bindTo(int fd, const sockaddr_in& address, const char* context);
void listenOn(int fd, int backlog, const char* context);

// connect on a non-blocking socket: true once connected, false while the connection is in
// progress (as it also goes on after a signal); raises with context on any other failure.
bool connectTo(int fd, const sockaddr_in& address, const char* context);

// accept4 with close-on-exec set in the same call; the new socket blocks, and inherits the
// listening socket's time-outs. The new descriptor, or -1 with errno set (EAGAIN when nobody is
// waiting).
int acceptConnection(int fd) noexcept;

// shutdown(SHUT_WR): 0, or the errno of a failed one.
int shutdownWrite(int fd) noexcept;

// ---- Waits

// poll on entries, at most limit; a signal resumes the wait with the time left. The poll result:
// 0 on time-out.
int pollSet(std::span<pollfd> entries, WaitLimit limit, const char* context);

// pollSet on one descriptor; the returned events in revents.
int pollOne(int fd, short events, WaitLimit limit, short& revents, const char* context);

// The texts of one side's send loop, so that each side keeps its own reports.
struct SendTexts {
    const char* poll;     // a failed wait for room
    const char* timeout;  // no room within the limit; with the EAGAIN that led to the wait
    const char* pending;  // an error pending on the socket once it is writable
    const char* send;     // a failed send
};

// Waits up to limit for events on fd; raises texts.timeout (with before, the errno of the call
// that led to the wait) on time-out, texts.poll on a failed wait, and texts.pending on an error
// pending on the socket once it reports the events.
void awaitReady(int fd, short events, WaitLimit limit, int before, const SendTexts& texts);

// Sleeps for interval, resumed with the time left after a signal.
void sleepFor(std::chrono::nanoseconds interval) noexcept;

// ---- Data

// Sends size bytes with MSG_NOSIGNAL (a peer that went away must not kill a host that keeps
// SIGPIPE's default) and MSG_DONTWAIT (blocking sockets too), waiting up to limit for room each
// time the socket is full. With closingSend, a final send of nothing ends the loop: where a
// connect failed at once, that is where it shows, also for nothing to send.
void sendAll(int fd, const std::uint8_t* data, size_t size, WaitLimit limit, const SendTexts& texts,
             bool closingSend);

// A read from a blocking socket whose receive time-out is limit: the bytes read, 0 at the peer's
// end, or -1 once limit has passed. After a signal the wait resumes as a poll with the time left
// (waitContext when that poll fails); one that finds no time left (the process was stopped, say)
// still takes what arrived meanwhile. Raises with context on any other failure.
ssize_t receiveWithin(int fd, void* data, size_t size, WaitLimit limit, const char* waitContext, const char* context);

// A read from a non-blocking socket: the bytes read, 0 at the peer's end, or -1 when nothing is
// queued. Raises with context on any other failure.
ssize_t receiveAvailable(int fd, void* data, size_t size, const char* context);

// A read of what is queued, without waiting: the bytes read, 0 at the peer's end, or -1 with
// errno set (EAGAIN when nothing is queued).
ssize_t receiveQueued(int fd, void* data, size_t size) noexcept;

// One datagram into data (flags as for recvfrom: MSG_TRUNC tells a cut datagram's whole length).
// Its length, or -1 when none is waiting; raises with context on any other failure.
ssize_t receiveDatagram(int fd, void* data, size_t size, int flags, sockaddr_in& sender, const char* context);

// Sends one datagram to address; raises with context on failure.
void sendDatagram(int fd, const void* data, size_t size, const sockaddr_in& address, const char* context);

// A copy of standard output above 2, made under the record lock, so that it is never a socket
// of ours on its way from number 1 to above 2: the copy, or -1 with errno set (EBADF when
// standard output is closed).
int duplicateStandardOutput() noexcept;

// Writes all of size bytes to fd, going on where a signal or a partial write stopped it and
// waiting for room where fd is non-blocking. Stops where fd takes no more (closed, or failed).
void writeFully(int fd, const char* data, size_t size) noexcept;

// connect on a datagram socket: the address every later send goes to. 0, or the errno of a failed
// one.
int connectDatagram(int fd, const sockaddr_in& address) noexcept;

// Sends one datagram on a connected socket; raises with context on failure.
void sendConnected(int fd, const void* data, size_t size, const char* context);

// ---- The wake counter: an event counter that one thread signals to end another's wait.

// eventfd, non-blocking and close-on-exec.
int openWakeCounter(const char* context);

// Adds one; what write returned.
ssize_t signalWake(int fd) noexcept;

// Takes whatever the counter holds, leaving it at zero.
void takeWakes(int fd) noexcept;

}  // namespace velotrax
