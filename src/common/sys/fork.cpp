#include "velotrax/common/sys/fork.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <system_error>

#include "velotrax/common/sys/kernel.hpp"

namespace velotrax {

namespace {
std::atomic<unsigned> forks{0};
std::array<ChildReset, 4> childResets{};
}

unsigned forkGeneration() noexcept { return forks.load(std::memory_order_relaxed); }

void watchForks(std::initializer_list<ChildReset> resets) {
    if (resets.size() > childResets.size()) throw std::length_error("too many fork resets");
    std::copy(resets.begin(), resets.end(), childResets.begin());
    static const int registered = ::pthread_atfork(holdDescriptorsForFork, releaseDescriptorsInParent, [] {
        // The only child handler: from here on the child holds none of the parent's ports,
        // connections or wake counters, and nothing a thread of the parent may have held.
        coverDescriptorsInChild();
        forks.fetch_add(1);
        for (const ChildReset reset : childResets)
            if (reset != nullptr) reset();
    });
    if (registered != 0) throw std::system_error(registered, std::generic_category());
}

}  // namespace velotrax
