#pragma once
// One helper per socket concern. Each raises "<context> : <description>" on failure, with the
// errno of the failing call, and retries a call that a signal interrupted.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velotrax {

// socket(domain, type | SOCK_CLOEXEC, protocol): a program that velotrax's host starts must not
// inherit a port or hold a peer's connection open.
int openSocket(int domain, int type, int protocol, const char* context);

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

// accept4 with close-on-exec set in the same call; the new socket blocks, and inherits the
// listening socket's time-outs. The new descriptor, or -1 with errno set (EAGAIN when nobody is
// waiting).
int acceptConnection(int fd) noexcept;

// Whether a failed call lacked descriptors or memory rather than met a bad peer.
bool isResourceShortage(int error) noexcept;

// A wait limit: negative waits without limit.
using WaitLimit = std::chrono::milliseconds;

// poll on one descriptor for events, at most limit; a signal resumes the wait with the time
// left. The poll result (0 on time-out) and the returned events in revents.
int pollOne(int fd, short events, WaitLimit limit, short& revents, const char* context);

// The texts of one side's send loop, so that each side keeps its own reports.
struct SendTexts {
    const char* poll;     // a failed wait for room
    const char* timeout;  // no room within the limit; with the EAGAIN that led to the wait
    const char* pending;  // an error pending on the socket once it is writable
    const char* send;     // a failed send
};

// Sends size bytes with MSG_NOSIGNAL (a peer that went away must not kill a host that keeps
// SIGPIPE's default) and MSG_DONTWAIT (blocking sockets too), waiting up to limit for room each
// time the socket is full. With closingSend, a final send of nothing ends the loop: where a
// connect failed at once, that is where it shows, also for nothing to send.
void sendAll(int fd, const std::uint8_t* data, size_t size, WaitLimit limit, const SendTexts& texts,
             bool closingSend);

// Waits up to limit for events on fd; raises texts.timeout (with before, the errno of the call
// that led to the wait) on time-out, texts.poll on a failed wait, and texts.pending on an error
// pending on the socket once it reports the events.
void awaitReady(int fd, short events, WaitLimit limit, int before, const SendTexts& texts);

}  // namespace velotrax
