#include "velotrax/common/worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <system_error>

#include "velotrax/common/errors.hpp"
#include "velotrax/common/interpreter.hpp"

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

}  // namespace

void startDetached(std::function<void()> fn, size_t stackBytes) {
    ThreadAttributes attributes;
    int error = ::pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
    if (error == 0) error = ::pthread_attr_setstacksize(attributes.get(), std::max<size_t>(stackBytes, PTHREAD_STACK_MIN));
    if (error != 0) throw std::system_error(error, std::generic_category());
    auto owned = std::make_unique<std::function<void()>>(std::move(fn));
    pthread_t thread;
    error = ::pthread_create(&thread, attributes.get(), runDetached, owned.get());
    if (error != 0) throw std::system_error(error, std::generic_category());
    owned.release();  // the thread owns it now
}

void WorkerSlot::start(const char* busyContext, const std::function<void()>& prepare,
                       std::function<void()> body) {
    std::lock_guard lock(mutex_);
    if (active_) throwSystemError(busyContext, EALREADY);
    prepare();
    std::thread thread(std::move(body));
    thread_ = thread.get_id();
    active_ = true;
    thread.detach();
}

void WorkerSlot::finish(const std::function<void()>& endStep) {
    {
        std::lock_guard lock(mutex_);
        endStep();
        active_ = false;
    }
    ended_.notify_all();
}

bool WorkerSlot::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

bool WorkerSlot::waitForEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (active_ && thread_ == std::this_thread::get_id()) return false;
    return ended_.wait_for(lock, limit, [this] { return !active_; });
}

std::chrono::milliseconds WorkerSlot::workerExitLimit() {
    return interpreterExiting() ? std::chrono::seconds(2) : std::chrono::seconds(10);
}

}  // namespace velotrax
