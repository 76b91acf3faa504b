/*
 * Wraps socket calls so that most failures become exceptions carrying the caller's context text.
 * Sending builds on the rest: sendAll tries a send without blocking, and when the socket is full
 * awaitReady polls through pollOne and then checks the socket's pending error. No state is kept
 * here between calls; the caller owns the descriptors.
 */
#include "velotrax/common/net.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "velotrax/common/errors.hpp"

namespace velotrax {

int openSocket(int domain, int type, int protocol, const char* context) {
    const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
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
    // The present flags are read first because F_SETFL replaces the whole set.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) throwSystemError(getContext, errno);
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throwSystemError(setContext, errno);
}

int pendingError(int fd, const char* context) {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so the caller must act on the value returned here.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) throwSystemError(context, errno);
    return error;
}

// Failure comes back as -1 with errno set, not as an exception.
int acceptConnection(int fd) noexcept {
    int accepted;
    do accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    while (accepted < 0 && errno == EINTR);
    return accepted;
}

bool isResourceShortage(int error) noexcept {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

int pollOne(int fd, short events, WaitLimit limit, short& revents, const char* context) {
    using namespace std::chrono;
    // Fixed once, so signals do not extend the wait: with a limit of 500 ms, an interruption after
    // 200 ms leaves about 300 ms for the next poll. A negative limit ignores it and waits without
    // end.
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
        int timeoutMs = -1;
        if (limit.count() >= 0) {
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            timeoutMs = left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
        }
        pollfd entry{fd, events, 0};
        const int result = ::poll(&entry, 1, timeoutMs);
        if (result >= 0) {
            revents = entry.revents;
            return result;
        }
        if (errno != EINTR) throwSystemError(context, errno);
    }
}

void awaitReady(int fd, short events, WaitLimit limit, int before, const SendTexts& texts) {
    short revents = 0;
    // A timeout is reported with the error that made the caller wait, which is EAGAIN from
    // sendAll.
    if (pollOne(fd, events, limit, revents, texts.poll) == 0) throwSystemError(texts.timeout, before);
    if (revents & events) {
        const int pending = pendingError(fd, texts.pending);
        if (pending != 0) throwSystemError(texts.pending, pending);
    }
}

void sendAll(int fd, const std::uint8_t* data, size_t size, WaitLimit limit, const SendTexts& texts,
             bool closingSend) {
    size_t sent = 0;
    // With closingSend the loop goes on after the last byte: for 10 bytes sent as 6 and 4, a third
    // send of 0 bytes returns 0 and ends it, or brings up an error. The limit applies to each wait
    // for room, not to the whole transfer.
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

}  // namespace velotrax
