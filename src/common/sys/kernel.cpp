#include "velotrax/common/sys/kernel.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <linux/tcp.h>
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
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace velotrax {

namespace {

using Clock = std::chrono::steady_clock;

// A call's result as this layer returns it: -errno where the call returned -1.
SysResult done(long result) noexcept { return result < 0 ? -errno : result; }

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
// The descriptor, or -errno, the new one closed. fd is what the call returned, -1 with errno set
// on failure.
SysResult adopt(int fd, ForkCopy copy) noexcept {
    if (fd < 0) return -errno;
    if (fd <= STDERR_FILENO) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int error = errno;
        ::close(fd);
        if (moved < 0) return -error;
        fd = moved;
    }
    try {
        if (static_cast<size_t>(fd) >= recorded.size()) recorded.resize(std::max<size_t>(fd + 1, 2 * recorded.size()), kNone);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return -ENOMEM;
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
// (closed by the program, its number reused): that number is the program's now.
SysResult closeRecorded(int fd, Record was) noexcept {
    if (was == kPlaceholder && !holdsPlaceholder(fd)) return 0;
    return done(::close(fd));
}

}  // namespace

SysResult closeDescriptor(int fd) noexcept {
    const RecordLocked locked;
    return closeRecorded(fd, forget(fd));
}

SysResult closeCopy(int fd) noexcept {
    const RecordLocked locked;
    // A number recorded otherwise has been freed and taken by one of the child's own since.
    if (fd >= 0 && static_cast<size_t>(fd) < recorded.size() && recorded[fd] == kPlaceholder)
        return closeRecorded(fd, forget(fd));
    return 0;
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

SysResult openSocket(int domain, int type, int protocol, ForkCopy copy) noexcept {
    const RecordLocked locked;
    return adopt(::socket(domain, type | SOCK_CLOEXEC, protocol), copy);
}

SysResult setOption(int fd, int level, int option, const void* value, socklen_t length) noexcept {
    return done(::setsockopt(fd, level, option, value, length));
}

SysResult setIntOption(int fd, int level, int option, int value) noexcept {
    return setOption(fd, level, option, &value, sizeof value);
}

SysResult setNonBlocking(int fd) noexcept {
    int on = 1;
    return done(::ioctl(fd, FIONBIO, &on));
}

SysResult statusFlags(int fd) noexcept { return done(::fcntl(fd, F_GETFL)); }

SysResult setStatusFlags(int fd, int flags) noexcept { return done(::fcntl(fd, F_SETFL, flags)); }

SysResult pendingError(int fd) noexcept {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return -errno;
    return error;
}

SysResult tcpInfo(int fd, TcpInfo& info) noexcept {
    // The kernel's own declaration: older C libraries declare tcp_info without the byte counts.
    tcp_info kernel{};
    socklen_t length = sizeof kernel;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &kernel, &length) != 0) return -errno;
    if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof kernel.tcpi_bytes_received) return -ENOPROTOOPT;
    info.state = kernel.tcpi_state;
    info.bytesAcked = kernel.tcpi_bytes_acked;
    info.bytesReceived = kernel.tcpi_bytes_received;
    return 0;
}

SysResult bindTo(int fd, const sockaddr_in& address) noexcept {
    return done(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

SysResult listenOn(int fd, int backlog) noexcept { return done(::listen(fd, backlog)); }

SysResult connectTo(int fd, const sockaddr_in& address) noexcept {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
    // Interrupted, the connection still goes on, as one in progress does.
    return errno == EINTR ? -EINPROGRESS : -errno;
}

SysResult connectDatagram(int fd, const sockaddr_in& address) noexcept {
    // A datagram socket connects at once, so connecting again after a signal is the same connect.
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
        if (errno != EINTR) return -errno;
    }
}

SysResult acceptConnection(int fd) noexcept {
    const RecordLocked locked;
    int accepted;
    do accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    while (accepted < 0 && errno == EINTR);
    return adopt(accepted, ForkCopy::Covered);
}

SysResult shutdownWrite(int fd) noexcept { return done(::shutdown(fd, SHUT_WR)); }

SysResult pollSet(std::span<pollfd> entries, WaitLimit limit) noexcept {
    const bool limited = limit.count() >= 0;
    const auto deadline = Clock::now() + (limited ? limit : WaitLimit(0));
    for (;;) {
        const int result = ::poll(entries.data(), entries.size(), msLeft(limited, deadline));
        if (result >= 0) return result;
        if (errno != EINTR) return -errno;
    }
}

SysResult pollOne(int fd, short events, WaitLimit limit, short& revents) noexcept {
    pollfd entry{fd, events, 0};
    const SysResult result = pollSet({&entry, 1}, limit);
    revents = entry.revents;
    return result;
}

SysResult sleepFor(std::chrono::nanoseconds interval) noexcept {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
    timespec left{static_cast<time_t>(seconds.count()), static_cast<long>((interval - seconds).count())};
    for (;;) {
        if (::nanosleep(&left, &left) == 0) return 0;
        if (errno != EINTR) return -errno;
    }
}

SysResult receive(int fd, std::span<std::byte> data, int flags, WaitLimit limit) noexcept {
    const bool limited = limit.count() >= 0;
    const auto deadline = limited ? Clock::now() + limit : Clock::time_point{};
    for (;;) {
        const ssize_t received = ::recv(fd, data.data(), data.size(), flags);
        if (received >= 0) return received;
        if (errno != EINTR) return -errno;
        if (!limited) continue;
        // The wait resumes with the time it had left; the next read then takes the bytes. With
        // none left, one last look: a process stopped past the limit finds the bytes that came
        // meanwhile.
        const int left = msLeft(true, deadline);
        if (left == 0) return receive(fd, data, flags | MSG_DONTWAIT);
        short revents = 0;
        const SysResult waited = pollOne(fd, POLLIN, WaitLimit(left), revents);
        if (!waited.ok()) return {waited.value, true};
        if (waited.value == 0) return -EAGAIN;
    }
}

SysResult send(int fd, std::span<const std::byte> data, int flags) noexcept {
    for (;;) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), flags);
        if (sent >= 0) return sent;
        if (errno != EINTR) return -errno;
    }
}

SysResult receiveFrom(int fd, std::span<std::byte> data, int flags, sockaddr_in& sender) noexcept {
    for (;;) {
        socklen_t length = sizeof sender;
        const ssize_t received =
            ::recvfrom(fd, data.data(), data.size(), flags, reinterpret_cast<sockaddr*>(&sender), &length);
        if (received >= 0) return received;
        if (errno != EINTR) return -errno;
    }
}

SysResult sendTo(int fd, std::span<const std::byte> data, int flags, const sockaddr_in& address) noexcept {
    for (;;) {
        const ssize_t sent =
            ::sendto(fd, data.data(), data.size(), flags, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (sent >= 0) return sent;
        if (errno != EINTR) return -errno;
    }
}

SysResult duplicateStandardOutput() noexcept {
    const RecordLocked locked;
    return done(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

SysResult writeFully(int fd, std::span<const char> data) noexcept {
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t result = ::write(fd, data.data() + written, data.size() - written);
        if (result > 0) {
            written += static_cast<size_t>(result);
        } else if (result < 0 && errno == EAGAIN) {
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, -1) < 0 && errno != EINTR) return -errno;
        } else if (result == 0) {
            break;
        } else if (errno != EINTR) {
            return -errno;
        }
    }
    return static_cast<long>(written);
}

SysResult pageSize() noexcept {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? size : -EINVAL;
}

SysResult mapMemory(std::size_t bytes, void*& mapped) noexcept {
    void* const at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return -errno;
    mapped = at;
    return 0;
}

SysResult remapMemory(void*& mapped, std::size_t bytes, std::size_t newBytes) noexcept {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not see mremap: pages it moves keep the history of the old address,
    // and two workers' buffers would seem to race. Its builds map afresh and copy.
    void* fresh = nullptr;
    if (const SysResult made = mapMemory(newBytes, fresh); !made.ok()) return made;
    std::memcpy(fresh, mapped, bytes);
    (void)unmapMemory(mapped, bytes);
    mapped = fresh;
    return 0;
#else
    // mremap moves the pages instead of copying them.
    void* const moved = ::mremap(mapped, bytes, newBytes, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return -errno;
    mapped = moved;
    return 0;
#endif
}

SysResult unmapMemory(void* mapped, std::size_t bytes) noexcept { return done(::munmap(mapped, bytes)); }

SysResult openWakeCounter() noexcept {
    const RecordLocked locked;
    return adopt(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), ForkCopy::Covered);
}

SysResult signalWake(int fd) noexcept {
    const std::uint64_t one = 1;
    ssize_t written;
    do written = ::write(fd, &one, sizeof one);
    while (written < 0 && errno == EINTR);
    return done(written);
}

SysResult takeWakes(int fd) noexcept {
    // One read takes the whole count.
    std::uint64_t count;
    ssize_t taken;
    do taken = ::read(fd, &count, sizeof count);
    while (taken < 0 && errno == EINTR);
    return done(taken);
}

}  // namespace velotrax
