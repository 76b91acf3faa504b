#pragma once
// The threads that velotrax starts.
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace velotrax {

// Runs fn on a new detached thread with a stack of stackBytes (0: the system's default). The
// thread starts with the signal mask of the calling thread, as a threading.Thread does: callbacks
// and the programs they start see the signals that the program expects them to see, and a
// program that blocked a signal to collect it with sigwait still collects it. Raises
// std::system_error, as std::thread does, when the thread cannot be started; fn is then
// destroyed on this thread.
pthread_t startDetached(std::function<void()> fn, std::size_t stackBytes = 0);

}  // namespace velotrax
