#pragma once
// The one worker thread of a Server or a Listener: started detached, never two at once, and
// waited for before the memory it uses goes away.
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <pybind11/pybind11.h>

namespace velotrax {

// Runs fn on a new detached thread with a stack of stackBytes. Raises std::system_error, as
// std::thread does, when the thread cannot be started; fn is then destroyed on this thread.
void startDetached(std::function<void()> fn, size_t stackBytes);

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

    // How long a destructor waits for its worker.
    static std::chrono::milliseconds workerExitLimit();

private:
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool active_ = false;
    std::thread::id thread_;
};

// For the destructor of the object that owns `shared`, holding the interpreter lock: lets go of
// the lock and waits until the worker has ended and dropped the reference it keeps, so that the
// last reference, and with it the descriptors and callbacks, goes here. Gives up after a bound
// (shorter during interpreter exit, when a worker may never get the lock back); the worker then
// frees everything itself when it ends.
template <class Shared>
void awaitWorkerExit(const std::shared_ptr<Shared>& shared) {
    if (!shared->worker.active() && shared.use_count() == 1) return;
    const auto limit = WorkerSlot::workerExitLimit();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pybind11::gil_scoped_release unlocked;
    if (!shared->worker.waitForEnd(limit)) return;
    while (shared.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

}  // namespace velotrax
