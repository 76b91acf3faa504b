#include "velotrax/common/python/interpreter.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace velotrax {

namespace {
std::atomic<bool> exiting{false};
}

bool interpreterExiting() noexcept {
    return exiting.load(std::memory_order_acquire) || Py_IsFinalizing();
}

namespace {
thread_local WorkerThreadState* current = nullptr;
}

namespace {

// Never destroyed, and reachable: what is kept here is kept on purpose, not lost.
struct Kept {
    std::mutex mutex;
    std::vector<PyObject*> objects;
};
std::atomic<Kept*> kept{nullptr};

Kept& keptObjects() {
    static const bool ready = [] {
        kept = new Kept;
        return true;
    }();
    (void)ready;
    return *kept.load();
}

}  // namespace

// A thread of the parent may have held the lock, or been midway through adding, at the fork: the
// child starts a list of its own and keeps the old one as it is.
void restartKeptAfterFork() noexcept {
    if (kept.load() == nullptr) return;
    if (Kept* const fresh = new (std::nothrow) Kept) kept = fresh;
}

void keepUntilProcessExit(PyObject* object) noexcept {
    try {
        Kept& list = keptObjects();
        std::lock_guard lock(list.mutex);
        list.objects.push_back(object);
    } catch (...) {
        // Out of memory: the reference stays held all the same, only unlisted.
    }
}

// Created lazily: a worker must reach its loop without waiting for the interpreter lock.
WorkerThreadState::WorkerThreadState() { current = this; }

WorkerThreadState::~WorkerThreadState() {
    current = nullptr;
    // Once finalizing, the interpreter reclaims every thread state itself, and taking the lock
    // to release ours could block this thread for good. Until then (exit handlers included)
    // nobody else would release it.
    if (saved_ == nullptr || Py_IsFinalizing()) return;
    PyEval_RestoreThread(saved_);
    PyGILState_Release(state_);
}

void WorkerThreadState::prepare() {
    WorkerThreadState* const state = current;
    if (state == nullptr || state->saved_ != nullptr) return;
    state->state_ = PyGILState_Ensure();
    state->saved_ = PyEval_SaveThread();
}

void watchInterpreterExit() {
    // Exit handlers run holding the interpreter lock, before the interpreter is torn down. A
    // worker tests the flag again after taking the lock, so once this has run no callback starts.
    pybind11::module_::import("atexit").attr("register")(
        pybind11::cpp_function([] { exiting.store(true, std::memory_order_release); }));
}

}  // namespace velotrax
