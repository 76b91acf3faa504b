#include "velotrax/server/lingering.hpp"

#include <netinet/tcp.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace velotrax {

namespace {

// Read and dropped at a time.
constexpr std::size_t kScratchBytes = 16 * 1024;
// What endStream reads at most before the close: more than a receive queue holds once its owner
// stops reading, so that a peer that has stopped sending is read to the end, and one that never
// stops cannot hold the worker.
constexpr std::size_t kFinalReadBytes = 8 * 1024 * 1024;

enum class Drained { Queue, PeerClosed, Bound };

// Reads and drops what is queued, up to limit bytes in all, adding them to dropped.
Drained dropQueued(int fd, std::size_t& dropped, std::size_t limit) noexcept {
    char scratch[kScratchBytes];
    for (;;) {
        const SysResult received = receive(fd, std::as_writable_bytes(std::span(scratch)), MSG_DONTWAIT);
        if (received.value > 0) {
            dropped += static_cast<std::size_t>(received.value);
            if (dropped > limit) return Drained::Bound;
        } else if (received.error() == EAGAIN) {
            return Drained::Queue;
        } else {
            return Drained::PeerClosed;  // the peer closed its side, or the connection failed
        }
    }
}

// The states an accepted connection reaches only once the peer's FIN has come in (or, for
// TCP_CLOSE, once both ends finished, or the peer reset it).
bool peerFinished(std::uint8_t state) noexcept {
    switch (state) {
        case TCP_CLOSE:
        case TCP_CLOSE_WAIT:
        case TCP_LAST_ACK:
        case TCP_CLOSING:
        case TCP_TIME_WAIT:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool nothingToLingerFor(int fd, std::size_t received, std::size_t sent) noexcept {
    TcpInfo info;
    if (!tcpInfo(fd, info).ok()) return false;
    // A peer whose FIN is in can send nothing more, and its FIN counts as one byte received.
    if (peerFinished(info.state)) return info.bytesReceived == received + 1;
    return info.bytesAcked >= sent && info.bytesReceived == received;
}

void endStream(int fd, bool writeShut, bool peerDone) noexcept {
    // A failed shutdown (the peer reset, say) leaves nothing to end.
    if (!writeShut) (void)shutdownWrite(fd);
    std::size_t dropped = 0;
    if (!peerDone) dropQueued(fd, dropped, kFinalReadBytes);
}

// Each ending connection stays in the set until its stream has ended, so that a child forked
// meanwhile finds it; only then is it taken out and closed.
void LingeringConnections::end(Entry& entry, bool peerDone) {
    endStream(entry.connection.get(), true, peerDone);
    end_(std::move(entry.connection));
}

void LingeringConnections::add(UniqueFd connection, Clock::time_point now) {
    if (entries_.size() >= kMaxConnections) {
        end(entries_.front(), false);
        entries_.erase(entries_.begin());
    }
    entries_.push_back({std::move(connection), now + kMaxTime, 0});
}

// A peer past the byte bound is no longer read: it is polled only for its end (a hang-up or an
// error, which poll reports unasked), and flow control holds its sending.
void LingeringConnections::pollEntries(std::vector<pollfd>& entries) const {
    for (const Entry& entry : entries_)
        entries.push_back({entry.connection.get(), static_cast<short>(entry.dropped > kMaxBytes ? 0 : POLLIN), 0});
}

void LingeringConnections::drain(std::span<const pollfd> entries, Clock::time_point now) {
    // entries matches entries_ as it was when polled; the new ones were added after.
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        bool done = now >= entry.deadline;
        bool peerDone = false;
        if (!done && i < entries.size() && entries[i].revents != 0) {
            if (entry.dropped > kMaxBytes) {
                done = true;  // the peer hung up or failed: what it sent is read on the way out
            } else {
                const Drained state = dropQueued(entry.connection.get(), entry.dropped, kMaxBytes);
                done = peerDone = state == Drained::PeerClosed;
            }
        }
        if (done)
            end(entry, peerDone);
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
        end(entries_.back(), false);
        entries_.pop_back();
    }
}

void LingeringConnections::releaseCopies() noexcept {
    for (Entry& entry : entries_) {
        const int fd = entry.connection.release();
        if (fd >= 0) (void)closeCopy(fd);
    }
    entries_.clear();
}

}  // namespace velotrax
