/*
 * Runs a socket's work on a detached thread and keeps track of who must close the socket. start
 * opens it and launches the body under mutex_; finish closes it, clears active_ and wakes the
 * threads waiting in awaitStop or waitForEnd. Until a worker takes over, leftover_ marks a socket
 * that closeLeftover must close. Separately, once watchForks has run, a counter rises in a fork
 * child, so a changed forkGeneration tells that the process is a copy.
 */
#include "velotrax/common/worker.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "velotrax/common/errors.hpp"
#include "velotrax/common/interpreter.hpp"
#include "velotrax/common/timing.hpp"

namespace velotrax {

namespace {

void* runDetached(void* argument) {
    const std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(argument));
    (*fn)();
    return nullptr;
}

// Owns a pthread attribute object.
class ThreadAttributes {
public:
    ThreadAttributes() { ::pthread_attr_init(&attr_); }
    ~ThreadAttributes() { ::pthread_attr_destroy(&attr_); }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;
    pthread_attr_t* get() { return &attr_; }

private:
    pthread_attr_t attr_;
};

// Blocks every asynchronous signal on this thread until it goes out of scope; a thread started
// meanwhile inherits the mask, so no signal reaches it before it could block them itself. Faults
// stay unblocked: the kernel would kill the process for a blocked one, hiding the report.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked() {
        sigset_t blocked;
        ::sigfillset(&blocked);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) ::sigdelset(&blocked, fault);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~AsyncSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

std::atomic<unsigned> forks{0};

}  // namespace

pthread_t startDetached(std::function<void()> fn, size_t stackBytes) {
    ThreadAttributes attributes;
    int error = ::pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
    if (error == 0 && stackBytes != 0)
        error = ::pthread_attr_setstacksize(attributes.get(), std::max<size_t>(stackBytes, PTHREAD_STACK_MIN));
    if (error != 0) throw std::system_error(error, std::generic_category());
    auto owned = std::make_unique<std::function<void()>>(std::move(fn));
    pthread_t thread;
    {
        const AsyncSignalsBlocked blocked;
        error = ::pthread_create(&thread, attributes.get(), runDetached, owned.get());
    }
    if (error != 0) throw std::system_error(error, std::generic_category());
    owned.release();  // the thread owns it now
    return thread;
}

unsigned forkGeneration() noexcept { return forks.load(std::memory_order_relaxed); }

// The static registers the handler once, however often this is called; a failed registration is
// remembered and thrown again on later calls. Only the child handler is set, so the parent's count
// stays put.
void watchForks() {
    static const int registered = ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); });
    if (registered != 0) throw std::system_error(registered, std::generic_category());
}

WorkerSocket::~WorkerSocket() { closeLeftover(); }

void WorkerSocket::closeLeftover() noexcept {
    if (!leftover_) return;
    ::close(socket_fd.exchange(-1));
    leftover_ = false;
}

void WorkerSocket::hold(int fd) noexcept {
    socket_fd = fd;
    leftover_ = true;
}

void WorkerSocket::start(const char* busyContext, const std::function<void()>& open, std::function<void()> body) {
    // Held until active_ is set: a body that reaches finish at once waits there for this lock, so
    // its clearing of active_ comes last and is not overwritten.
    std::lock_guard lock(mutex_);
    if (active_) throwSystemError(busyContext, EALREADY);
    // Comes before open, since a hold inside it would overwrite the old number and leak that
    // descriptor.
    closeLeftover();
    open();
    // Set before the thread exists, so the body cannot read a stale false; a failed start puts the
    // earlier value back.
    const bool wasRunning = running.exchange(true);
    try {
        thread_ = startDetached(std::move(body));
    } catch (...) {
        running = wasRunning;
        closeLeftover();
        throw;
    }
    leftover_ = false;  // the worker owns the socket now
    active_ = true;
    ++starts_;
}

// Returns 0 or the errno of a failed close; active_ is cleared either way, so waiters are not left
// hanging.
int WorkerSocket::finish() {
    int closeError = 0;
    {
        std::lock_guard lock(mutex_);
        const int fd = socket_fd;
        if (fd >= 0) {
            if (::close(fd) == 0)
                socket_fd = -1;
            else
                closeError = errno;
        }
        active_ = false;
    }
    ended_.notify_all();
    return closeError;
}

bool WorkerSocket::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void WorkerSocket::awaitStop(const StopWait& wait) {
    const auto begin = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    const bool hadWorker = active_;
    const std::uint64_t theirs = starts_;
    const bool hadLeftover = leftover_;
    // Judges only the worker and leftover seen on entry. If starts_ was 3 and a new start makes it
    // 4, that worker is over though active_ is true again.
    const auto done = [&] { return !(hadWorker && active_ && starts_ == theirs) && !(hadLeftover && leftover_); };
    if (!wait.wholeSteps && done()) return;
    // mutex_ is not held here while waiting for the interpreter lock: a thread holding that one
    // and wanting mutex_ would deadlock with this one. The scope below unlocks before its end for
    // the same reason.
    lock.unlock();
    for (;;) {
        bool ended;
        {
            pybind11::gil_scoped_release unlocked;  // a worker inside a callback needs it to finish
            if (wait.wholeSteps) {
                sleepFor(wait.step);
                lock.lock();
                ended = done();
            } else {
                lock.lock();
                ended = ended_.wait_for(lock, wait.step, done);
            }
            lock.unlock();
        }
        if (ended) return;
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
        if (std::chrono::steady_clock::now() - begin > wait.limit) throwSystemError(wait.timeoutContext, ETIMEDOUT);
    }
}

bool WorkerSocket::waitForEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // A worker waiting for its own end would only run out the limit. active_ is tested first
    // because thread_ names a live thread only while a worker runs.
    if (active_ && ::pthread_equal(thread_, ::pthread_self())) return false;
    return ended_.wait_for(lock, limit, [this] { return !active_; });
}

std::chrono::milliseconds WorkerSocket::workerExitLimit() {
    return interpreterExiting() ? std::chrono::seconds(2) : std::chrono::seconds(10);
}

void WorkerSocket::closeInheritedSocket() noexcept {
    // The exchange leaves -1 behind, so a second call closes nothing.
    const int fd = socket_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
    leftover_ = false;
    running = false;
}

}  // namespace velotrax
