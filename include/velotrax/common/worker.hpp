#pragma once
// The one worker thread of a Server or a Listener: started detached, never two at once, and
// waited for before the memory it uses goes away.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velotrax {

class WorkerSlot {
public:
    // Under the slot's lock: refuses with "<busyContext> : <EALREADY>" while a worker runs,
    // otherwise runs prepare() (which may raise) and starts body on a detached thread.
    void start(const char* busyContext, const std::function<void()>& prepare, std::function<void()> body);

    // The worker's last step: runs endStep under the slot's lock, so that it never overlaps a
    // start, then marks the worker ended and wakes waiters. endStep must not call into Python.
    void finish(const std::function<void()>& endStep);

    // Whether a worker runs (from a successful start until its finish).
    bool active() const;

    // Waits up to limit for the worker to end; true when none runs. Call it without the
    // interpreter lock: the worker may need it to finish a callback. Returns false at once on
    // the worker's own thread, which would otherwise wait for itself.
    bool waitForEnd(std::chrono::milliseconds limit);

private:
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool active_ = false;
    std::thread::id thread_;
};

}  // namespace velotrax
