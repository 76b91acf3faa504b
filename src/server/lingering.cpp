#include "velotrax/server/lingering.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace velotrax {

void LingeringConnections::add(UniqueFd connection, Clock::time_point now) {
    if (entries_.size() >= kMaxConnections) entries_.erase(entries_.begin());
    entries_.push_back({std::move(connection), now + kMaxTime, 0});
}

void LingeringConnections::pollEntries(std::vector<pollfd>& entries) const {
    for (const Entry& entry : entries_) entries.push_back({entry.connection.get(), POLLIN, 0});
}

void LingeringConnections::drain(std::span<const pollfd> entries, std::span<char> scratch, Clock::time_point now,
                                 const std::function<void(UniqueFd)>& close) {
    // entries matches entries_ as it was when polled; the new ones were added after.
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        bool done = now >= entry.deadline;
        if (!done && i < entries.size() && entries[i].revents != 0) {
            for (;;) {
                const ssize_t received = ::recv(entry.connection.get(), scratch.data(), scratch.size(), MSG_DONTWAIT);
                if (received > 0) {
                    entry.dropped += static_cast<size_t>(received);
                    if (entry.dropped <= kMaxBytes) continue;
                } else if (received < 0 && errno == EINTR) {
                    continue;
                } else if (received < 0 && errno == EAGAIN) {
                    break;
                }
                done = true;  // the peer closed its side, reset, or sent past the bound
                break;
            }
        }
        if (done)
            close(std::move(entry.connection));
        else if (kept++ != i)
            entries_[kept - 1] = std::move(entry);
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
}

int LingeringConnections::msUntilNextBound(Clock::time_point now) const {
    if (entries_.empty()) return -1;
    // Added in order, each with the same bound: the first passes first.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(entries_.front().deadline - now).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace velotrax
