#pragma once
// How the Server ends its connections. Closing a socket with bytes unread, or before bytes the
// peer still sends arrive, makes the kernel reset the connection, and a reset destroys whatever
// of the reply the peer has not read yet. So every connection ends through endConnection, and a
// served one lingers first: what the peer sends is read and dropped until it closes its side, or
// a bound passes. The Server's worker polls them beside its listening socket, so a lingering
// peer never stalls the next one.
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "velotrax/common/fd.hpp"

namespace velotrax {

// The one way a connection the Server accepted ends, whatever ends it: the stream is ended with
// shutdown unless writeShut says it already was (so that a copy of the descriptor made by a fork
// keeps nothing open), what the peer already sent is read and dropped unless peerDone says the
// peer's end was read already, then the descriptor is closed. The errno of a failed close, or 0.
int endConnection(UniqueFd connection, bool writeShut, bool peerDone) noexcept;

class LingeringConnections {
public:
    using Clock = std::chrono::steady_clock;
    // Ends a connection whose write side is shut (endConnection, with the close reported);
    // peerDone: the peer's end was read.
    using End = std::function<void(UniqueFd, bool peerDone)>;

    // Bounds per connection, and on how many linger at once: past any of them the connection
    // ends, through end, at once.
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
    // connection that the peer closed or that passed a bound.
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
    End end_;
    std::vector<Entry> entries_;
};

}  // namespace velotrax
