/*
 * Starts detached threads that run a std::function. startDetached puts the function on the heap
 * and passes its address to runDetached, the plain entry point that pthread_create needs, which
 * takes it over on the new thread.
 */
#include "velotrax/common/sys/threads.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <system_error>

// The pthread calls stay here: they return their error already and no signal interrupts them.
namespace velotrax {

namespace {

void* runDetached(void* argument) {
    // Frees the function, with whatever it captured, on this thread once the call returns.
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

pthread_t startDetached(std::function<void()> fn, std::size_t stackBytes) {
    ThreadAttributes attributes;
    int error = ::pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
    // Zero keeps the default stack size; a request below PTHREAD_STACK_MIN is raised to it, since
    // pthread_attr_setstacksize would refuse it with EINVAL.
    if (error == 0 && stackBytes != 0)
        error = ::pthread_attr_setstacksize(attributes.get(), std::max<std::size_t>(stackBytes, PTHREAD_STACK_MIN));
    if (error != 0) throw std::system_error(error, std::generic_category());
    auto owned = std::make_unique<std::function<void()>>(std::move(fn));
    pthread_t thread;
    error = ::pthread_create(&thread, attributes.get(), runDetached, owned.get());
    if (error != 0) throw std::system_error(error, std::generic_category());
    owned.release();  // the thread owns it now
    return thread;
}

}  // namespace velotrax
