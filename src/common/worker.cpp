#include "velotrax/common/worker.hpp"

#include <cerrno>

#include "velotrax/common/errors.hpp"
#include "velotrax/common/interpreter.hpp"

namespace velotrax {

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
