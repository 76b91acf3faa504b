#pragma once
// The threads that velotrax starts, and the lifecycle that a Server and a Listener share: one
// worker serving one socket, started and stopped from Python.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <pybind11/pybind11.h>

namespace velotrax {

// Runs fn on a new detached thread with a stack of stackBytes (0: the system's default). The
// thread blocks asynchronous signals for its whole life, so that the kernel delivers a process
// signal to the program's own threads, where Python runs its handlers and where a program that
// collects signals with sigwait expects them. Raises std::system_error, as std::thread does, when
// the thread cannot be started; fn is then destroyed on this thread.
pthread_t startDetached(std::function<void()> fn, size_t stackBytes = 0);

// How many fork()s lie between this process and the one that loaded the module. An object that
// remembers the count it was made under can tell, in a child, that its worker stayed behind.
unsigned forkGeneration() noexcept;

// Called once at import: counts the forks from then on.
void watchForks();

// The socket that one worker serves, and that worker's lifecycle. Python threads start and stop
// it holding the interpreter lock; the worker's last step closes the socket.
class WorkerSocket {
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

    WorkerSocket() = default;
    ~WorkerSocket();  // closes a socket that a failed start left
    WorkerSocket(const WorkerSocket&) = delete;
    WorkerSocket& operator=(const WorkerSocket&) = delete;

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

    // For stop, holding the interpreter lock, once running is cleared and the worker woken: lets
    // go of the lock and waits for the end of the worker that runs now (after a failed start, for
    // the socket it left to close, which only the next start or the end of the object does). At
    // each step it takes the lock to run pending signal handlers: one that raises
    // (KeyboardInterrupt) ends the wait with its exception, and the worker ends on its own.
    void awaitStop(const StopWait& wait);

    // Waits up to limit, without the interpreter lock, for the worker to end; true when none runs.
    // False at once on the worker's own thread, which would otherwise wait for itself.
    bool waitForEnd(std::chrono::milliseconds limit);

    // How long a destructor waits for its worker.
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
    bool leftover_ = false;  // socket_fd holds a socket that no worker owns
    const unsigned bornIn_ = forkGeneration();
};


// For the object that owns `shared`, in a child made by fork(): lets go of the inherited block
// without signalling or waiting for the parent's worker. Where that worker held a reference at
// the fork, the block can never be freed here: the child's copies of its descriptors are
// closed and its callables released instead.
template <class Shared>
void releaseInherited(std::shared_ptr<Shared>& shared) {
    if (shared.use_count() > 1) shared->abandon();
    shared.reset();
}

// For the methods of the object that owns `shared`, in a child made by fork(): the object goes
// on as an idle endpoint with the same settings and callbacks, and lets go of the rest.
template <class Shared>
void leaveInherited(std::shared_ptr<Shared>& shared) {
    if (!shared->worker.inherited()) return;
    std::shared_ptr<Shared> fresh = shared->sameSettings();
    releaseInherited(shared);
    shared = std::move(fresh);
}

// Shared is the block that an endpoint shares with its worker: it has `worker`, the worker's
// body run(), and wake(), which tells a waiting worker that running was cleared. The
// endpoint's start: opens the socket with open and starts the worker, which keeps the block.
template <class Shared>
void startWorker(std::shared_ptr<Shared>& shared, const char* busyContext, void (Shared::*open)()) {
    leaveInherited(shared);
    Shared& s = *shared;
    s.worker.start(busyContext, [&s, open] { (s.*open)(); }, [keep = shared] { keep->run(); });
}

// The endpoint's destructor, holding the interpreter lock: ends the worker, lets go of the lock
// and waits until the worker has ended and dropped its reference, so that the last reference,
// and with it the descriptors and callbacks, goes here. Gives up after a bound (shorter during
// interpreter exit, when a worker may never get the lock back); the worker then frees
// everything itself when it ends.
template <class Shared>
void endWorker(std::shared_ptr<Shared>& shared) {
    if (shared->worker.inherited()) return releaseInherited(shared);
    if (shared->worker.active()) {
        shared->worker.running = false;
        shared->wake();
    }
    if (!shared->worker.active() && shared.use_count() == 1) return;
    const auto limit = WorkerSocket::workerExitLimit();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pybind11::gil_scoped_release unlocked;
    if (!shared->worker.waitForEnd(limit)) return;
    while (shared.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

}  // namespace velotrax
