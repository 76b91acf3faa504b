#pragma once
// Connections whose reply is out and whose write side is shut. Closing a socket with bytes
// unread, or before bytes the peer still sends arrive, makes the kernel reset the connection,
// and a reset destroys whatever of the reply the peer has not read yet. So a served connection
// lingers: what the peer sends is read and dropped until it closes its side, or a bound passes.
// The Server's worker polls them beside its listening socket, so a lingering peer never stalls
// the next one.
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "velotrax/common/fd.hpp"

namespace velotrax {

class LingeringConnections {
public:
    using Clock = std::chrono::steady_clock;

    // Bounds per connection, and on how many linger at once: past any of them the connection
    // is closed as it is.
    static constexpr std::size_t kMaxConnections = 32;
    static constexpr std::chrono::seconds kMaxTime{5};
    static constexpr std::size_t kMaxBytes = 1024 * 1024;

    // Room for every connection that may linger, taken now: adding one after a reply went out
    // must not fail for memory and report a failure of an exchange that succeeded.
    LingeringConnections() { entries_.reserve(kMaxConnections); }

    // Takes a connection whose write side is shut; when full, the oldest is closed first.
    void add(UniqueFd connection, Clock::time_point now);
    // Appends one POLLIN entry per connection, in order.
    void pollEntries(std::vector<pollfd>& entries) const;
    // After a poll, with the entries that pollEntries appended: reads what arrived, and closes each
    // connection that ended or passed a bound, through close.
    void drain(std::span<const pollfd> entries, std::span<char> scratch, Clock::time_point now,
               const std::function<void(UniqueFd)>& close);
    // Milliseconds until the first bound passes; -1 when none lingers.
    int msUntilNextBound(Clock::time_point now) const;
    // Closes every connection at once (the Server stops, or a forked child lets go of copies).
    void clear() noexcept { entries_.clear(); }
    bool empty() const noexcept { return entries_.empty(); }

private:
    struct Entry {
        UniqueFd connection;
        Clock::time_point deadline;
        std::size_t dropped;
    };
    std::vector<Entry> entries_;
};

}  // namespace velotrax
