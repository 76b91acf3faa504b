#pragma once
// Sleeping through signals.
#include <chrono>

namespace velotrax {

// Sleeps the whole interval; a signal resumes the sleep with the time left.
void sleepFor(std::chrono::nanoseconds interval) noexcept;

}  // namespace velotrax
