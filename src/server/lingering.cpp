#include "velotrax/server/lingering.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velotrax {

namespace {

// Read and dropped at a time.
constexpr std::size_t kScratchBytes = 16 * 1024;
// What endConnection reads at most before its close: more than a receive queue holds, so that a
// peer that has stopped sending is read to the end, and a peer that never stops cannot hold the
// worker.
constexpr std::size_t kFinalReadBytes = 8 * 1024 * 1024;

enum class Drained { Queue, PeerClosed, Bound };

// Reads and drops what is queued, up to limit bytes in all, adding them to dropped.
Drained dropQueued(int fd, std::size_t& dropped, std::size_t limit) noexcept {
    char scratch[kScratchBytes];
    for (;;) {
        const ssize_t received = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (received > 0) {
            dropped += static_cast<std::size_t>(received);
            if (dropped > limit) return Drained::Bound;
        } else if (received < 0 && errno == EINTR) {
            continue;
        } else if (received < 0 && errno == EAGAIN) {
            return Drained::Queue;
        } else {
            return Drained::PeerClosed;  // the peer closed its side, or the connection failed
        }
    }
}

}  // namespace

int endConnection(UniqueFd connection, bool writeShut, bool peerDone) noexcept {
    const int fd = connection.get();
    // A failed shutdown (the peer reset, say) leaves nothing to end.
    if (!writeShut) ::shutdown(fd, SHUT_WR);
    std::size_t dropped = 0;
    if (!peerDone) dropQueued(fd, dropped, kFinalReadBytes);
    return ::close(connection.release()) == 0 ? 0 : errno;
}

void LingeringConnections::add(UniqueFd connection, Clock::time_point now) {
    if (entries_.size() >= kMaxConnections) {
        UniqueFd oldest = std::move(entries_.front().connection);
        entries_.erase(entries_.begin());
        end_(std::move(oldest), false);
    }
    entries_.push_back({std::move(connection), now + kMaxTime, 0});
}

void LingeringConnections::pollEntries(std::vector<pollfd>& entries) const {
    for (const Entry& entry : entries_) entries.push_back({entry.connection.get(), POLLIN, 0});
}

void LingeringConnections::drain(std::span<const pollfd> entries, Clock::time_point now) {
    // entries matches entries_ as it was when polled; the new ones were added after.
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        Drained state = now >= entry.deadline ? Drained::Bound : Drained::Queue;
        if (state == Drained::Queue && i < entries.size() && entries[i].revents != 0)
            state = dropQueued(entry.connection.get(), entry.dropped, kMaxBytes);
        if (state != Drained::Queue)
            end_(std::move(entry.connection), state == Drained::PeerClosed);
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

void LingeringConnections::endAll() {
    while (!entries_.empty()) {
        UniqueFd connection = std::move(entries_.back().connection);
        entries_.pop_back();
        end_(std::move(connection), false);
    }
}

void LingeringConnections::releaseCopies() noexcept {
    for (Entry& entry : entries_) {
        const int fd = entry.connection.release();
        if (fd >= 0) ::close(fd);
    }
    entries_.clear();
}

}  // namespace velotrax
