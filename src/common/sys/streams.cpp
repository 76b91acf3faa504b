/*
 * Sends on a socket without relying on its blocking mode: sendAll repeats sendSome, which tries at
 * once and, when the kernel has no room, waits in awaitReady and tries again. The limit covers
 * each wait, not the whole transfer.
 */
#include "velotrax/common/sys/streams.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "velotrax/common/sys/failure.hpp"

namespace velotrax {

// False means the limit passed. An error or hang-up without the wanted events returns true and is
// left to the caller's next call.
bool awaitReady(int fd, short events, WaitLimit limit, const SendTexts& texts) {
    short revents = 0;
    if (check(pollOne(fd, events, limit, revents), texts.poll) == 0) return false;
    if (revents & events) {
        const long pending = check(pendingError(fd), texts.pending);
        if (pending != 0) throwSystemError(texts.pending, static_cast<int>(pending));
    }
    return true;
}

std::size_t sendSome(int fd, std::span<const std::byte> data, WaitLimit limit, const SendTexts& texts) {
    for (;;) {
        const SysResult sent = send(fd, data, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent.error() != EAGAIN) return static_cast<std::size_t>(check(sent, texts.send));
        if (!awaitReady(fd, POLLOUT, limit, texts)) throwSystemError(texts.timeout, EAGAIN);
    }
}

std::size_t sendAll(int fd, std::span<const std::byte> data, WaitLimit limit, const SendTexts& texts) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const std::size_t taken = sendSome(fd, data.subspan(sent), limit, texts);
        if (taken == 0) break;
        sent += taken;
    }
    return sent;
}

}  // namespace velotrax
