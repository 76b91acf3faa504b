#include "velotrax/common/kernel.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits.h>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "velotrax/common/errors.hpp"

namespace velotrax {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline for poll: -1 without limit, never below 0.
int msLeft(bool limited, Clock::time_point deadline) {
    if (!limited) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// The descriptors velotrax has open, indexed by number, each with what a fork child does with
// its copy. A plain lock that the fork handlers hold across fork(): a descriptor is recorded
// from the call that opens it until the call that closes it, so the child never meets one open
// but unrecorded.
enum Record : std::uint8_t { kNone, kKept, kCovered, kClosed, kPlaceholder };
pthread_mutex_t recordLock = PTHREAD_MUTEX_INITIALIZER;
// Never destroyed: a detached Client worker may still open or close a socket while the process
// exits, after static destructors ran.
std::vector<Record>& recorded = *new std::vector<Record>();
// In a fork child: what the placeholders are (device and inode), told apart from whatever a
// program put on a covered number after closing it (os.closerange, say).
dev_t placeholderDevice = 0;
ino_t placeholderInode = 0;

class RecordLocked {
public:
    RecordLocked() noexcept { ::pthread_mutex_lock(&recordLock); }
    ~RecordLocked() { ::pthread_mutex_unlock(&recordLock); }
    RecordLocked(const RecordLocked&) = delete;
    RecordLocked& operator=(const RecordLocked&) = delete;
};

Record kindOf(ForkCopy copy) noexcept {
    return copy == ForkCopy::Kept ? kKept : copy == ForkCopy::Covered ? kCovered : kClosed;
}

// Takes a descriptor that a call just opened, under the record lock: moved above 2 where it
// landed on a standard stream's number (which is then freed again), close-on-exec, and recorded.
// The descriptor, or -1 with errno set, the new one closed.
int adopt(int fd, ForkCopy copy) noexcept {
    if (fd < 0) return -1;
    if (fd <= STDERR_FILENO) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int error = errno;
        ::close(fd);
        if (moved < 0) {
            errno = error;
            return -1;
        }
        fd = moved;
    }
    try {
        if (static_cast<size_t>(fd) >= recorded.size()) recorded.resize(std::max<size_t>(fd + 1, 2 * recorded.size()), kNone);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        errno = ENOMEM;
        return -1;
    }
    recorded[fd] = kindOf(copy);
    return fd;
}

// Under the record lock: forgets fd; what it was recorded as.
Record forget(int fd) noexcept {
    if (fd < 0 || static_cast<size_t>(fd) >= recorded.size()) return kNone;
    return std::exchange(recorded[fd], kNone);
}

// Whether fd is still the placeholder a fork child put there.
bool holdsPlaceholder(int fd) noexcept {
    struct stat status;
    return ::fstat(fd, &status) == 0 && status.st_dev == placeholderDevice && status.st_ino == placeholderInode;
}

// Under the record lock: closes fd unless a fork child's placeholder was there and is no more
// (closed by the program, its number reused): that number is the program's now. 0 or an errno.
int closeRecorded(int fd, Record was) noexcept {
    if (was == kPlaceholder && !holdsPlaceholder(fd)) return 0;
    return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace

int closeDescriptor(int fd) noexcept {
    const RecordLocked locked;
    return closeRecorded(fd, forget(fd));
}

void closeCopy(int fd) noexcept {
    const RecordLocked locked;
    // A number recorded otherwise has been freed and taken by one of the child's own since.
    if (fd >= 0 && static_cast<size_t>(fd) < recorded.size() && recorded[fd] == kPlaceholder)
        closeRecorded(fd, forget(fd));
}

void holdDescriptorsForFork() noexcept { ::pthread_mutex_lock(&recordLock); }

void releaseDescriptorsInParent() noexcept { ::pthread_mutex_unlock(&recordLock); }

// The child's only thread is the one that forked, which holds the lock. One placeholder (a memfd,
// whose inode is its own) goes over each covered number with dup3, which keeps the number taken
// and close-on-exec. Where that fails (no descriptor left for the placeholder, a number at or
// above a lowered limit), the copy is closed: its number stays recorded as a placeholder's, and
// the identity check keeps a later close off whatever takes it. A placeholder of an earlier fork
// gets the new one too, unless the program has put something else there.
void coverDescriptorsInChild() noexcept {
    const dev_t earlierDevice = placeholderDevice;
    const ino_t earlierInode = placeholderInode;
    int placeholder = -1;
    bool made = false;
    for (size_t i = 0; i < recorded.size(); ++i) {
        const int fd = static_cast<int>(i);
        const Record was = recorded[i];
        if (was == kClosed) {
            ::close(fd);
            recorded[i] = kNone;
            continue;
        }
        if (was != kCovered && was != kPlaceholder) continue;
        if (was == kPlaceholder) {
            struct stat status;
            if (::fstat(fd, &status) != 0 || status.st_dev != earlierDevice || status.st_ino != earlierInode) {
                recorded[i] = kNone;
                continue;
            }
        }
        if (!made) {
            made = true;
            placeholder = static_cast<int>(::syscall(SYS_memfd_create, "velotrax-fork-placeholder", MFD_CLOEXEC));
            struct stat status;
            if (placeholder >= 0 && ::fstat(placeholder, &status) != 0) {
                ::close(placeholder);
                placeholder = -1;
            }
            placeholderDevice = placeholder >= 0 ? status.st_dev : 0;
            placeholderInode = placeholder >= 0 ? status.st_ino : 0;
        }
        if (placeholder < 0 || ::dup3(placeholder, fd, O_CLOEXEC) < 0) ::close(fd);
        recorded[i] = kPlaceholder;
    }
    if (placeholder >= 0) ::close(placeholder);
    ::pthread_mutex_unlock(&recordLock);
}

int openSocket(int domain, int type, int protocol, const char* context, ForkCopy copy) {
    int fd;
    {
        const RecordLocked locked;
        fd = adopt(::socket(domain, type | SOCK_CLOEXEC, protocol), copy);
    }
    if (fd < 0) throwSystemError(context, errno);
    return fd;
}

bool isResourceShortage(int error) noexcept {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void setOption(int fd, int level, int option, const void* value, socklen_t length, const char* context) {
    if (::setsockopt(fd, level, option, value, length) != 0) throwSystemError(context, errno);
}

void setIntOption(int fd, int level, int option, int value, const char* context) {
    setOption(fd, level, option, &value, sizeof value, context);
}

void setNonBlocking(int fd, const char* context) {
    int on = 1;
    if (::ioctl(fd, FIONBIO, &on) < 0) throwSystemError(context, errno);
}

void addNonBlockingFlag(int fd, const char* getContext, const char* setContext) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) throwSystemError(getContext, errno);
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throwSystemError(setContext, errno);
}

int pendingError(int fd, const char* context) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) throwSystemError(context, errno);
    return error;
}

bool tcpCounters(int fd, TcpCounters& counters) noexcept {
    // tcpi_state, tcpi_bytes_acked and tcpi_bytes_received (Linux 4.1 and 4.2) by their offsets
    // in struct tcp_info, which older C libraries declare without the last two.
    constexpr socklen_t kState = 0, kAcked = 120, kReceived = 128;
    unsigned char info[256];
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &length) != 0 || length < kReceived + 8) return false;
    std::memcpy(&counters.acked, info + kAcked, sizeof counters.acked);
    std::memcpy(&counters.received, info + kReceived, sizeof counters.received);
    // The states an accepted connection reaches only once the peer's FIN has come in (or, for
    // TCP_CLOSE, once both ends finished, or the peer reset it).
    switch (info[kState]) {
        case TCP_CLOSE:
        case TCP_CLOSE_WAIT:
        case TCP_LAST_ACK:
        case TCP_CLOSING:
        case TCP_TIME_WAIT:
            counters.peerFinished = true;
            break;
        default:
            counters.peerFinished = false;
    }
    return true;
}

void bindTo(int fd, const sockaddr_in& address, const char* context) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) throwSystemError(context, errno);
}

void listenOn(int fd, int backlog, const char* context) {
    if (::listen(fd, backlog) < 0) throwSystemError(context, errno);
}

bool connectTo(int fd, const sockaddr_in& address, const char* context) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    // Interrupted, the connection still goes on, as one in progress does.
    if (errno == EINPROGRESS || errno == EINTR) return false;
    throwSystemError(context, errno);
}

int acceptConnection(int fd) noexcept {
    const RecordLocked locked;
    int accepted;
    do accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    while (accepted < 0 && errno == EINTR);
    return adopt(accepted, ForkCopy::Covered);
}

int shutdownWrite(int fd) noexcept { return ::shutdown(fd, SHUT_WR) == 0 ? 0 : errno; }

int pollSet(std::span<pollfd> entries, WaitLimit limit, const char* context) {
    const bool limited = limit.count() >= 0;
    const auto deadline = Clock::now() + (limited ? limit : WaitLimit(0));
    for (;;) {
        const int result = ::poll(entries.data(), entries.size(), msLeft(limited, deadline));
        if (result >= 0) return result;
        if (errno != EINTR) throwSystemError(context, errno);
    }
}

int pollOne(int fd, short events, WaitLimit limit, short& revents, const char* context) {
    pollfd entry{fd, events, 0};
    const int result = pollSet({&entry, 1}, limit, context);
    revents = entry.revents;
    return result;
}

void awaitReady(int fd, short events, WaitLimit limit, int before, const SendTexts& texts) {
    short revents = 0;
    if (pollOne(fd, events, limit, revents, texts.poll) == 0) throwSystemError(texts.timeout, before);
    if (revents & events) {
        const int pending = pendingError(fd, texts.pending);
        if (pending != 0) throwSystemError(texts.pending, pending);
    }
}

void sleepFor(std::chrono::nanoseconds interval) noexcept {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
    timespec left{static_cast<time_t>(seconds.count()), static_cast<long>((interval - seconds).count())};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void sendAll(int fd, const std::uint8_t* data, size_t size, WaitLimit limit, const SendTexts& texts,
             bool closingSend) {
    size_t sent = 0;
    while (sent < size || closingSend) {
        const ssize_t result = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result > 0)
            sent += static_cast<size_t>(result);
        else if (result == 0)
            return;
        else if (errno == EAGAIN)
            awaitReady(fd, POLLOUT, limit, EAGAIN, texts);
        else if (errno != EINTR)
            throwSystemError(texts.send, errno);
    }
}

ssize_t receiveWithin(int fd, void* data, size_t size, WaitLimit limit, const char* waitContext, const char* context) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const ssize_t received = ::recv(fd, data, size, 0);
        if (received >= 0) return received;
        if (errno == EAGAIN) return -1;
        if (errno != EINTR) throwSystemError(context, errno);
        // The wait resumes with the time it had left; the next read then takes the bytes. With
        // none left, one last look: a process stopped past the limit finds the bytes that came
        // meanwhile.
        const int left = msLeft(true, deadline);
        if (left == 0) {
            const ssize_t queued = receiveQueued(fd, data, size);
            if (queued >= 0) return queued;
            if (errno == EAGAIN) return -1;
            throwSystemError(context, errno);
        }
        short revents = 0;
        if (pollOne(fd, POLLIN, WaitLimit(left), revents, waitContext) == 0) return -1;
    }
}

ssize_t receiveAvailable(int fd, void* data, size_t size, const char* context) {
    for (;;) {
        const ssize_t received = ::recv(fd, data, size, 0);
        if (received >= 0) return received;
        if (errno == EAGAIN) return -1;
        if (errno != EINTR) throwSystemError(context, errno);
    }
}

ssize_t receiveQueued(int fd, void* data, size_t size) noexcept {
    ssize_t received;
    do received = ::recv(fd, data, size, MSG_DONTWAIT);
    while (received < 0 && errno == EINTR);
    return received;
}

ssize_t receiveDatagram(int fd, void* data, size_t size, int flags, sockaddr_in& sender, const char* context) {
    for (;;) {
        socklen_t length = sizeof sender;
        const ssize_t received = ::recvfrom(fd, data, size, flags, reinterpret_cast<sockaddr*>(&sender), &length);
        if (received >= 0) return received;
        if (errno == EAGAIN) return -1;
        if (errno != EINTR) throwSystemError(context, errno);
    }
}

void sendDatagram(int fd, const void* data, size_t size, const sockaddr_in& address, const char* context) {
    for (;;) {
        if (::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0) return;
        if (errno != EINTR) throwSystemError(context, errno);
    }
}

int connectDatagram(int fd, const sockaddr_in& address) noexcept {
    // A datagram socket connects at once, so connecting again after a signal is the same connect.
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

void sendConnected(int fd, const void* data, size_t size, const char* context) {
    for (;;) {
        if (::send(fd, data, size, 0) >= 0) return;
        if (errno != EINTR) throwSystemError(context, errno);
    }
}

int duplicateStandardOutput() noexcept {
    const RecordLocked locked;
    return ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

void writeFully(int fd, const char* data, size_t size) noexcept {
    size_t written = 0;
    while (written < size) {
        const ssize_t result = ::write(fd, data + written, size - written);
        if (result > 0) {
            written += static_cast<size_t>(result);
        } else if (result < 0 && errno == EAGAIN) {
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, -1) < 0 && errno != EINTR) return;
        } else if (result == 0 || errno != EINTR) {
            return;
        }
    }
}

int openWakeCounter(const char* context) {
    int fd;
    {
        const RecordLocked locked;
        fd = adopt(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), ForkCopy::Covered);
    }
    if (fd < 0) throwSystemError(context, errno);
    return fd;
}

ssize_t signalWake(int fd) noexcept {
    const std::uint64_t one = 1;
    ssize_t written;
    do written = ::write(fd, &one, sizeof one);
    while (written < 0 && errno == EINTR);
    return written;
}

void takeWakes(int fd) noexcept {
    // One read takes the whole count.
    std::uint64_t count;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace velotrax
