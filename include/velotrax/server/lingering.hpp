#pragma once
// How the Server ends its connections. Closing a socket with bytes unread, or before bytes the
// peer still sends arrive, makes the kernel reset the connection, and a reset destroys whatever
// of the reply the peer has not read yet. So every connection ends through endConnection, and a
// served one lingers first: what the peer sends is read and dropped until it closes its side, or
// a bound passes. The Server's worker polls them beside its listening socket, so a lingering
// peer never stalls the next one.
//
// A child made by fork() releases its copies of every descriptor the Server holds (see
// ServerWorker::releaseCopies). So a descriptor is recorded (in the in-flight record or in this
// set) from its accept until just before its close, never after: a record may name a descriptor
// twice for a moment, which the child closes once and then finds closed, but never one that the
// parent had already closed, whose number the child may have reused.
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "velotrax/common/sys/kernel.hpp"

namespace velotrax {

// The first step of the one way a connection the Server accepted ends, whatever ends it: the
// stream is ended with shutdown unless writeShut says it already was (so that a copy of the
// descriptor made by a fork keeps nothing open), and what the peer already sent is read and
// dropped (all that is queued, up to a bound far above a receive queue) unless peerDone says the
// peer's end was read already. Only the close is left then: with nothing unread it cannot reset
// the connection.
void endStream(int fd, bool writeShut, bool peerDone) noexcept;

// Whether a connection whose write side is shut can close at once, from its TCP counters:
// nothing the peer sent is left unread (received: what was read), and either the peer's FIN is
// in, so it can send nothing that would meet the close, or it has acknowledged all sent bytes of
// the reply. False when the system cannot tell.
bool nothingToLingerFor(int fd, std::size_t received, std::size_t sent) noexcept;

class LingeringConnections {
public:
    using Clock = std::chrono::steady_clock;
    // Closes a connection whose stream has ended (see endStream), reporting a failed close.
    using End = std::function<void(UniqueFd)>;

    // Bounds per connection, and on how many linger at once. Past kMaxTime, or when
    // kMaxConnections others linger, a connection ends; past kMaxBytes read, it is no longer read
    // until it ends, so that a peer that floods costs nothing but its receive queue.
    static constexpr std::size_t kMaxConnections = 32;
    static constexpr std::chrono::seconds kMaxTime{5};
    static constexpr std::size_t kMaxBytes = 1024 * 1024;

    // Room for every connection that may linger, taken now: adding one after a reply went out
    // must not fail for memory and report a failure of an exchange that succeeded.
    explicit LingeringConnections(End end) : end_(std::move(end)) { entries_.reserve(kMaxConnections); }

    // Takes a connection whose write side is shut; when full, the oldest ends first.
    void add(UniqueFd connection, Clock::time_point now);
    // Appends one POLLIN entry per connection, in order.
    void pollEntries(std::vector<pollfd>& entries) const;
    // After a poll, with the entries that pollEntries appended: reads what arrived, and ends each
    // connection that the peer closed or that passed its time bound.
    void drain(std::span<const pollfd> entries, Clock::time_point now);
    // Milliseconds until the first bound passes; -1 when none lingers.
    int msUntilNextBound(Clock::time_point now) const;
    // The Server stops: every connection ends now.
    void endAll();
    // In a child made by fork(): closes the child's copies, reading nothing (the bytes are the
    // parent's) and touching no lock.
    void releaseCopies() noexcept;
    bool empty() const noexcept { return entries_.empty(); }

private:
    struct Entry {
        UniqueFd connection;
        Clock::time_point deadline;
        std::size_t dropped;
    };
    void end(Entry& entry, bool peerDone);
    End end_;
    std::vector<Entry> entries_;
};

}  // namespace velotrax
