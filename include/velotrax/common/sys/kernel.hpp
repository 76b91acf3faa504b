#pragma once
// The only place where velotrax calls the system for sockets, waits, descriptors, memory, its
// output and the wake counter: one short function per call, all with one convention. Each
// returns a SysResult, the call's result or -errno, and never raises: what a failure means, and
// its text, is the caller's (check in failure.hpp). Each retries a call that a signal interrupted;
// a wait resumes with the time it had left, and takes a last look before it times out.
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

// What every call of this layer returns: the call's result (a count, a descriptor, 0), or -errno.
struct [[nodiscard]] SysResult {
    long value;
    // Set where a call that waits between tries (receive with a limit) failed in the wait.
    bool inWait = false;

    SysResult(long result) noexcept : value(result) {}
    SysResult(long result, bool failedInWait) noexcept : value(result), inWait(failedInWait) {}
    bool ok() const noexcept { return value >= 0; }
    // The errno of a failure; 0 on success.
    int error() const noexcept { return value < 0 ? static_cast<int>(-value) : 0; }
};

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

// close. Never retried: the descriptor is gone even when close reports a signal.
SysResult closeDescriptor(int fd) noexcept;

// In a child made by fork(): closes fd if it still holds the placeholder put over the parent's
// descriptor there (a record of the parent's may name one that the parent closed as the child
// was made, or a number the child has used for something else since).
SysResult closeCopy(int fd) noexcept;

// The fork handlers' part: before the fork no descriptor is opened or closed, so that each is in
// the record exactly while it is open; in the child each is dealt with as its ForkCopy says.
// Nothing to return: pthread_atfork takes handlers of no result, and a copy that cannot be
// covered is closed.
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
        if (fd_ >= 0) (void)closeDescriptor(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// socket(domain, type | SOCK_CLOEXEC, protocol): a program that velotrax's host starts must not
// inherit a port or hold a peer's connection open. The descriptor.
SysResult openSocket(int domain, int type, int protocol, ForkCopy copy = ForkCopy::Covered) noexcept;

// ---- Options

// setsockopt with a value of any size.
SysResult setOption(int fd, int level, int option, const void* value, socklen_t length) noexcept;

// setsockopt with a 4-byte value.
SysResult setIntOption(int fd, int level, int option, int value) noexcept;

// ioctl(FIONBIO, 1): how the TCP sockets are made non-blocking.
SysResult setNonBlocking(int fd) noexcept;

// fcntl(F_GETFL): the status flags.
SysResult statusFlags(int fd) noexcept;

// fcntl(F_SETFL, flags).
SysResult setStatusFlags(int fd, int flags) noexcept;

// The socket's pending error (SO_ERROR), taken off it: 0 when none, else that errno.
SysResult pendingError(int fd) noexcept;

// What TCP_INFO tells that velotrax reads: the connection's state (TCP_ESTABLISHED and so on),
// the bytes the peer acknowledged and the bytes received (the peer's FIN counts as one).
struct TcpInfo {
    std::uint8_t state = 0;
    std::uint64_t bytesAcked = 0;
    std::uint64_t bytesReceived = 0;
};
// getsockopt(TCP_INFO) into info: 0; -ENOPROTOOPT where the system (before Linux 4.2) does not
// count the bytes.
SysResult tcpInfo(int fd, TcpInfo& info) noexcept;

// ---- Addresses and connections

SysResult bindTo(int fd, const sockaddr_in& address) noexcept;
SysResult listenOn(int fd, int backlog) noexcept;

// connect on a non-blocking stream socket: 0 once connected, -EINPROGRESS while the connection is
// in progress, as it also goes on after a signal.
SysResult connectTo(int fd, const sockaddr_in& address) noexcept;

// connect on a datagram socket: the address every later send goes to. Made again after a signal:
// a datagram socket connects at once.
SysResult connectDatagram(int fd, const sockaddr_in& address) noexcept;

// accept4 with close-on-exec set in the same call; the new socket blocks, and inherits the
// listening socket's time-outs. The new descriptor; -EAGAIN when nobody is waiting.
SysResult acceptConnection(int fd) noexcept;

// shutdown(SHUT_WR).
SysResult shutdownWrite(int fd) noexcept;

// ---- Waits

// poll on entries, at most limit; a signal resumes the wait with the time left. How many entries
// have events: 0 on time-out.
SysResult pollSet(std::span<pollfd> entries, WaitLimit limit) noexcept;

// pollSet on one descriptor; the returned events in revents.
SysResult pollOne(int fd, short events, WaitLimit limit, short& revents) noexcept;

// Sleeps for interval, resumed with the time left after a signal.
SysResult sleepFor(std::chrono::nanoseconds interval) noexcept;

// ---- Data

// One recv into data: the bytes read, 0 at the peer's end; -EAGAIN when nothing came (nothing
// queued, on a non-blocking socket or with MSG_DONTWAIT; nothing within its receive time-out, on
// a blocking one). Without a limit, a read that a signal interrupted is made again. With one (the
// socket's receive time-out), it resumes as a poll with the time left: -EAGAIN when that finds
// nothing, inWait set when it fails; one that finds no time left (the process was stopped, say)
// still takes what arrived meanwhile.
SysResult receive(int fd, std::span<std::byte> data, int flags, WaitLimit limit = WaitLimit(-1)) noexcept;

// One send of data: the bytes the socket took.
SysResult send(int fd, std::span<const std::byte> data, int flags) noexcept;

// One datagram into data (flags as for recvfrom: MSG_TRUNC tells a cut datagram's whole length),
// its sender into sender. Its length; -EAGAIN when none is waiting.
SysResult receiveFrom(int fd, std::span<std::byte> data, int flags, sockaddr_in& sender) noexcept;

// Sends one datagram to address.
SysResult sendTo(int fd, std::span<const std::byte> data, int flags, const sockaddr_in& address) noexcept;

// ---- Standard output

// A copy of standard output above 2, made under the record lock, so that it is never a socket
// of ours on its way from number 1 to above 2: the copy; -EBADF when standard output is closed.
SysResult duplicateStandardOutput() noexcept;

// Writes all of data to fd, going on where a signal or a partial write stopped it and waiting
// for room where fd is non-blocking. The bytes written, fewer where fd took no more; -errno where
// a write or that wait failed.
SysResult writeFully(int fd, std::span<const char> data) noexcept;

// ---- Memory

// The size of a page.
SysResult pageSize() noexcept;

// A private anonymous mapping of bytes, readable and writable: its address into mapped.
SysResult mapMemory(std::size_t bytes, void*& mapped) noexcept;

// Grows the mapping at mapped from bytes to newBytes, keeping its contents; mapped then holds
// where it is now. Unchanged on failure.
SysResult remapMemory(void*& mapped, std::size_t bytes, std::size_t newBytes) noexcept;

SysResult unmapMemory(void* mapped, std::size_t bytes) noexcept;

// ---- The wake counter: an event counter that one thread signals to end another's wait.

// eventfd, non-blocking and close-on-exec.
SysResult openWakeCounter() noexcept;

// Adds one: what write returned.
SysResult signalWake(int fd) noexcept;

// Takes whatever the counter holds, leaving it at zero.
SysResult takeWakes(int fd) noexcept;

}  // namespace velotrax
