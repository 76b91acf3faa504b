#pragma once
// One helper per socket concern. Each raises "<context> : <description>" on failure, with the
// errno of the failing call.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

namespace velotrax {

// socket(domain, type, protocol); the new descriptor.
int openSocket(int domain, int type, int protocol, const char* context);

// setsockopt with a value of any size.
void setOption(int fd, int level, int option, const void* value, socklen_t length, const char* context);

// setsockopt with a 4-byte value.
void setIntOption(int fd, int level, int option, int value, const char* context);

// ioctl(FIONBIO, 1).
void setNonBlocking(int fd, const char* context);

// fcntl: adds O_NONBLOCK to the status flags.
void addNonBlockingFlag(int fd, const char* getContext, const char* setContext);

// The socket's pending error (SO_ERROR); 0 when none.
int pendingError(int fd, const char* context);

// poll on one descriptor; the poll result (0 on time-out) and the returned events in revents.
int pollOne(int fd, short events, int timeoutMs, short& revents, const char* context);

// nanosleep for the whole interval, resuming after signals.
void sleepFor(long nanoseconds) noexcept;

// Seconds elapsed on the steady clock since begin.
double secondsSince(std::chrono::steady_clock::time_point begin) noexcept;

}  // namespace velotrax
