#include "velotrax/common/net.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

#include "velotrax/common/errors.hpp"

namespace velotrax {

int openSocket(int domain, int type, int protocol, const char* context) {
    const int fd = ::socket(domain, type, protocol);
    if (fd < 0) throwSystemError(context, errno);
    return fd;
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

int pollOne(int fd, short events, int timeoutMs, short& revents, const char* context) {
    pollfd entry{fd, events, 0};
    const int result = ::poll(&entry, 1, timeoutMs);
    if (result < 0) throwSystemError(context, errno);
    revents = entry.revents;
    return result;
}

void sleepFor(long nanoseconds) noexcept {
    timespec left{nanoseconds / 1'000'000'000, nanoseconds % 1'000'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

double secondsSince(std::chrono::steady_clock::time_point begin) noexcept {
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
}

}  // namespace velotrax
