/*
 * Runs one detached worker thread at a time around a socket descriptor and lets other threads wait
 * for its end. start() opens the socket and launches the body; finish() closes the socket and
 * wakes the waiters, after which start() may run again. Until the thread exists the socket counts
 * as leftover, which this object closes itself. mutex_ guards active_ and starts_, by which
 * waiters tell one run from the next.
 */
#include "velotrax/common/lifecycle/worker.hpp"

#include <algorithm>
#include <cerrno>

#include "velotrax/common/sys/failure.hpp"
#include "velotrax/common/python/interpreter.hpp"
#include "velotrax/common/sys/threads.hpp"
#include "velotrax/common/sys/kernel.hpp"

namespace velotrax {

WorkerLifecycle::~WorkerLifecycle() { closeLeftover(); }

void WorkerLifecycle::closeLeftover() noexcept {
    if (!leftover_) return;
    (void)closeDescriptor(socket_fd.exchange(-1));
    leftover_ = false;
}

void WorkerLifecycle::hold(int fd) noexcept {
    socket_fd = fd;
    leftover_ = true;
}

void WorkerLifecycle::start(const char* busyContext, const std::function<void()>& open, std::function<void()> body) {
    std::lock_guard lock(mutex_);
    if (active_) throwSystemError(busyContext, EALREADY);
    closeLeftover();
    open();
    // Set before the thread exists, so the body finds running true from its first step.
    const bool wasRunning = running.exchange(true);
    try {
        thread_ = startDetached(std::move(body));
    } catch (...) {
        running = wasRunning;
        closeLeftover();
        throw;
    }
    leftover_ = false;  // the worker owns the socket now
    // mutex_ is still held, so a worker that ends at once blocks in finish() until this is set;
    // otherwise true would overwrite its false.
    active_ = true;
    endDeadline_.reset();
    ++starts_;
}

int WorkerLifecycle::finish() {
    int closeError = 0;
    {
        std::lock_guard lock(mutex_);
        const int fd = socket_fd;
        if (fd >= 0) {
            closeError = closeDescriptor(fd).error();
            if (closeError == 0) socket_fd = -1;
        }
        active_ = false;
    }
    ended_.notify_all();
    return closeError;
}

bool WorkerLifecycle::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

WorkerLifecycle::StopTarget WorkerLifecycle::stopTarget() const {
    std::lock_guard lock(mutex_);
    return {active_, starts_, leftover_};
}

void WorkerLifecycle::awaitStop(const StopWait& wait, const StopTarget& target) {
    // The bound counts the time the process ran: a step that took far longer than it waits (the
    // process was stopped, by SIGSTOP or a debugger) counts as one step, so that a worker that
    // has not run since the process went on is not taken for one that never ends.
    const auto longestStep = 2 * wait.step + std::chrono::milliseconds(100);
    std::chrono::steady_clock::duration waited{0};
    std::unique_lock lock(mutex_);
    const auto done = [&] {
        // A newer run also counts as done: with target.starts 3 and starts_ now 4, the awaited
        // worker has ended.
        return !(target.worker && active_ && starts_ == target.starts) && !(target.leftover && leftover_);
    };
    if (!wait.wholeSteps && done()) return;
    lock.unlock();
    for (;;) {
        bool ended;
        const auto stepBegin = std::chrono::steady_clock::now();
        {
            pybind11::gil_scoped_release unlocked;  // a worker inside a callback needs it to finish
            if (wait.wholeSteps) {
                (void)sleepFor(wait.step);
                lock.lock();
                ended = done();
            } else {
                lock.lock();
                ended = ended_.wait_for(lock, wait.step, done);
            }
            // Released before the interpreter lock is taken back, so this thread does not wait for
            // that lock while holding mutex_.
            lock.unlock();
        }
        if (ended) return;
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
        // With a step of 50 ms longestStep is 200 ms, so a 10 s stop adds only 200 ms.
        waited += std::min<std::chrono::steady_clock::duration>(std::chrono::steady_clock::now() - stepBegin, longestStep);
        if (waited > wait.limit) throwSystemError(wait.timeoutContext, ETIMEDOUT);
    }
}

bool WorkerLifecycle::waitForEnd(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The worker would be waiting for its own end, so it gets false at once.
    if (active_ && ::pthread_equal(thread_, ::pthread_self())) return false;
    return ended_.wait_until(lock, deadline, [this] { return !active_; });
}

std::chrono::steady_clock::time_point WorkerLifecycle::endDeadline() {
    std::lock_guard lock(mutex_);
    // The first caller fixes the deadline and later ones share it until start() clears it.
    if (!endDeadline_) endDeadline_ = std::chrono::steady_clock::now() + workerExitLimit();
    return *endDeadline_;
}

std::chrono::milliseconds WorkerLifecycle::workerExitLimit() {
    return interpreterExiting() ? std::chrono::seconds(2) : std::chrono::seconds(10);
}

void WorkerLifecycle::closeInheritedSocket() noexcept {
    const int fd = socket_fd.exchange(-1);
    // closeCopy leaves the number alone unless it is still recorded as a fork placeholder.
    if (fd >= 0) (void)closeCopy(fd);
    leftover_ = false;
    running = false;
}

}  // namespace velotrax
