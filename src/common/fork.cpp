#include "velotrax/common/fork.hpp"

#include <pthread.h>

#include <atomic>
#include <system_error>

#include "velotrax/common/interpreter.hpp"
#include "velotrax/common/kernel.hpp"
#include "velotrax/common/output.hpp"

namespace velotrax {

namespace {
std::atomic<unsigned> forks{0};
}

unsigned forkGeneration() noexcept { return forks.load(std::memory_order_relaxed); }

void watchForks() {
    static const int registered = ::pthread_atfork(holdDescriptorsForFork, releaseDescriptorsInParent, [] {
        // The only child handler: from here on the child holds none of the parent's ports,
        // connections or wake counters, and nothing a thread of the parent may have held.
        coverDescriptorsInChild();
        forks.fetch_add(1);
        resetOutputAfterFork();
        restartKeptAfterFork();
    });
    if (registered != 0) throw std::system_error(registered, std::generic_category());
}

}  // namespace velotrax
