#pragma once
// The lifecycle that a Server and a Listener share: one worker serving one socket, started and
// stopped from Python.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include <pybind11/pybind11.h>

#include "velotrax/common/sys/fork.hpp"

namespace velotrax {

// The socket that one worker serves, and that worker's lifecycle. Python threads start and stop
// it holding the interpreter lock; the worker's last step closes the socket.
class WorkerLifecycle {
public:
    // How stop waits: a check every step, giving up after limit with "<timeoutContext> :
    // <ETIMEDOUT>". With wholeSteps each check comes after a whole step; otherwise the worker's
    // end ends the wait at once.
    struct StopWait {
        std::chrono::milliseconds step;
        std::chrono::milliseconds limit;
        bool wholeSteps;
        const char* timeoutContext;
    };

    WorkerLifecycle() = default;
    ~WorkerLifecycle();  // closes a socket that a failed start left
    WorkerLifecycle(const WorkerLifecycle&) = delete;
    WorkerLifecycle& operator=(const WorkerLifecycle&) = delete;

    std::atomic<int> socket_fd{-1};
    std::atomic<bool> running{false};

    // Refuses with "<busyContext> : <EALREADY>" while a worker runs. Otherwise closes a socket
    // that an earlier failed start left, runs open, sets running and starts body on a new thread.
    // open hands its socket to hold() as soon as it has one and may raise: that socket then stays
    // until the next start or the end of the object. When no thread can be started, the socket
    // is closed and running restored, as they were before the call.
    void start(const char* busyContext, const std::function<void()>& open, std::function<void()> body);

    // For open, under start: the new socket.
    void hold(int fd) noexcept;

    // The worker's last step: closes the socket and marks the worker ended. The errno of a failed
    // close (the socket is then kept), or 0. Calls no Python.
    int finish();

    // Whether a worker runs (from a successful start until its finish).
    bool active() const;

    // What a stop waits for, taken before it clears running: whether a worker ran, which start
    // made it, and whether a socket that a failed start left was there. Taken later, a start on
    // another thread (while the stop wrote its line without the interpreter lock) would be
    // mistaken for the worker stopped.
    struct StopTarget {
        bool worker;
        std::uint64_t starts;
        bool leftover;
    };
    StopTarget stopTarget() const;

    // For stop, holding the interpreter lock, once running is cleared and the worker woken: lets
    // go of the lock and waits for the end of the worker that runs now (after a failed start, for
    // the socket it left to close, which only the next start or the end of the object does). At
    // each step it takes the lock to run pending signal handlers: one that raises
    // (KeyboardInterrupt) ends the wait with its exception, and the worker ends on its own.
    void awaitStop(const StopWait& wait, const StopTarget& target);

    // Waits until deadline, without the interpreter lock, for the worker to end; true when none
    // runs. False at once on the worker's own thread, which would otherwise wait for itself.
    bool waitForEnd(std::chrono::steady_clock::time_point deadline);

    // When the waits for this worker's end give up. One drop or collection waits in up to three
    // places (tp_finalize, tp_clear, the destructor): the first sets the deadline, workerExitLimit
    // from now, and the others share it, so that the user's action waits one bound in all. A
    // start sets it afresh.
    std::chrono::steady_clock::time_point endDeadline();

    // How long the end of an object waits for its worker.
    static std::chrono::milliseconds workerExitLimit();

    // In a child made by fork(): this object's worker, if any, stayed in the parent.
    bool inherited() const noexcept { return bornIn_ != forkGeneration(); }

    // In such a child: closes the child's copy of the socket. Touches no lock, which a thread of
    // the parent may have held at the fork.
    void closeInheritedSocket() noexcept;

private:
    void closeLeftover() noexcept;

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool active_ = false;
    std::uint64_t starts_ = 0;  // tells the worker that stop woke from a later one
    pthread_t thread_{};
    std::optional<std::chrono::steady_clock::time_point> endDeadline_;
    bool leftover_ = false;  // socket_fd holds a socket that no worker owns
    const unsigned bornIn_ = forkGeneration();
};


}  // namespace velotrax
