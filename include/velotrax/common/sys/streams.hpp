#pragma once
// The waits and the send loop of a TCP exchange, which the Server's reply and the Client's
// exchange share: over the kernel layer's calls, raising with each side's own texts.
#include <cstddef>
#include <span>

#include "velotrax/common/sys/kernel.hpp"

namespace velotrax {

// The texts of one side's waits and sends, so that each side keeps its own reports.
struct SendTexts {
    const char* poll;     // a failed wait
    const char* timeout;  // nothing within the limit; with the errno of the call that led to the wait
    const char* pending;  // an error pending on the socket once it is ready
    const char* send;     // a failed send
};

// Waits up to limit for events on fd: false on time-out. Raises texts.poll on a failed wait, and
// texts.pending on an error pending on the socket once it reports the events.
bool awaitReady(int fd, short events, WaitLimit limit, const SendTexts& texts);

// One send of data with MSG_NOSIGNAL (a peer that went away must not kill a host that keeps
// SIGPIPE's default) and MSG_DONTWAIT (blocking sockets too), waiting up to limit for room while
// the socket is full: the bytes it took. Raises texts.timeout (with EAGAIN) when no room came,
// texts.send when the send failed.
std::size_t sendSome(int fd, std::span<const std::byte> data, WaitLimit limit, const SendTexts& texts);

// sendSome until all of data is sent, or a send takes nothing: the bytes sent.
std::size_t sendAll(int fd, std::span<const std::byte> data, WaitLimit limit, const SendTexts& texts);

}  // namespace velotrax
