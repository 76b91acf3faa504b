/*
 * Sleeps for the full interval even when signals interrupt it: nanosleep stores the time left, and
 * the loop sleeps on with that.
 */
#include "velotrax/common/timing.hpp"

#include <time.h>

#include <cerrno>

namespace velotrax {

void sleepFor(std::chrono::nanoseconds interval) noexcept {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
    timespec left{static_cast<time_t>(seconds.count()), static_cast<long>((interval - seconds).count())};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace velotrax
