#include "velotrax/common/output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace velotrax {

namespace {
std::mutex outputMutex;
}

// Straight to the descriptor, not through std::cout: a stream whose write a signal interrupted
// sets its bad bit and drops every later line. Here an interrupted or partial write goes on
// where it stopped, and a descriptor that a program made non-blocking is waited for.
void writeLine(const std::string& text) {
    const std::string line = text + '\n';
    const std::lock_guard lock(outputMutex);
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t result = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
        if (result > 0) {
            written += static_cast<size_t>(result);
        } else if (result < 0 && errno == EAGAIN) {
            pollfd entry{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&entry, 1, -1) < 0 && errno != EINTR) return;
        } else if (result == 0 || errno != EINTR) {
            return;  // nowhere to write to: the line is lost, as a closed stdout loses it
        }
    }
}

}  // namespace velotrax
