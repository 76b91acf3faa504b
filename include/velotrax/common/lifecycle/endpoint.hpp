#pragma once
// What a Server and a Listener share: one worker serving one socket, started and stopped from
// Python, ended with its object, and let go of in a forked child. Each endpoint brings only its
// worker: the state its thread uses and the steps that differ (ServerWorker, ListenerWorker).
#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

#include <pybind11/pybind11.h>

#include "velotrax/common/sys/failure.hpp"
#include "velotrax/common/python/interpreter.hpp"
#include "velotrax/common/lifecycle/worker.hpp"

namespace velotrax {

// What an endpoint's worker provides: the state its thread shares with the endpoint, and its steps.
template <class Worker>
concept EndpointWorker = requires(Worker& b, const Worker& c, const std::exception& error) {
    { b.lifecycle } -> std::same_as<WorkerLifecycle&>;
    // Opens the socket, handing it to lifecycle.hold() as soon as there is one; raises on failure.
    { b.open() } -> std::same_as<void>;
    // One pass of the worker's loop; false when woken to stop.
    { b.step() } -> std::same_as<bool>;
    { b.reportException(error) } -> std::same_as<void>;
    // The callback slots, as a tuple of references (for the collector, and to empty them).
    { b.slots() };
    // In a forked child: a fresh idle worker with the same settings and callbacks...
    { c.sameSettings() } -> std::same_as<std::shared_ptr<Worker>>;
    // ...and the one release of the inherited state's descriptors, which the child's thread (one
    // that forked inside a callback) and the child's stop or drop both call: closes every copy,
    // shuts nothing down (that would end the parent's streams), touches no lock.
    { b.releaseCopies() } noexcept;
    { Worker::kBusyContext } -> std::convertible_to<const char*>;
    { Worker::kStopWait } -> std::convertible_to<WorkerLifecycle::StopWait>;
    // The hooks, each required so that a misspelt one fails to compile; a worker writes an empty
    // one where it has nothing to do.
    // Ends the worker's wait at once, for the end of the object (without one, the worker sees
    // running cleared within its next wait: kStopWait says how long stop then looks).
    { b.wake() } noexcept;
    // stop's wake.
    { b.wakeForStop() } -> std::same_as<void>;
    // The work after the worker's loop, on the worker, in this process only.
    { b.windDown() } -> std::same_as<void>;
};

template <EndpointWorker Worker>
class WorkerEndpoint {
public:
    template <class... Args>
    explicit WorkerEndpoint(Args&&... args) : shared_(std::make_shared<Worker>(std::forward<Args>(args)...)) {}
    // Holding the interpreter lock: ends the worker and waits until it has dropped its reference,
    // so that the last reference, and with it the descriptors and callbacks, goes here. Gives up
    // at the worker's end deadline (shorter during interpreter exit, when a worker may never get
    // the lock back); the worker then frees everything itself when it ends.
    ~WorkerEndpoint() {
        if (shared_->lifecycle.inherited()) {
            releaseInherited();
            return;
        }
        if (shared_->lifecycle.active()) stopSignal();
        if (!shared_->lifecycle.active() && shared_.use_count() == 1) return;
        const auto deadline = shared_->lifecycle.endDeadline();
        pybind11::gil_scoped_release unlocked;
        if (!shared_->lifecycle.waitForEnd(deadline)) return;
        while (shared_.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    WorkerEndpoint(const WorkerEndpoint&) = delete;
    WorkerEndpoint& operator=(const WorkerEndpoint&) = delete;

    // Opens the socket and starts the thread, which keeps the worker. Raises on failure.
    void start() {
        leaveInherited();
        Worker& b = *shared_;
        b.lifecycle.start(Worker::kBusyContext, [&b] { b.open(); }, [keep = shared_] { run(*keep); });
    }

    // Clears running, wakes the worker and waits (without the interpreter lock) for it to close
    // the socket; raises at the worker's stop bound.
    void stop() {
        leaveInherited();
        Worker& b = *shared_;
        const WorkerLifecycle::StopTarget target = b.lifecycle.stopTarget();
        b.lifecycle.running = false;
        b.wakeForStop();
        b.lifecycle.awaitStop(Worker::kStopWait, target);
    }

    // For the collector, holding the interpreter lock: stops the worker and waits for it to end,
    // without the lock, so that a callback in flight completes. Bounded by the end deadline.
    void halt() {
        if (shared_->lifecycle.inherited() || !shared_->lifecycle.active()) return;
        stopSignal();
        const auto deadline = shared_->lifecycle.endDeadline();
        pybind11::gil_scoped_release unlocked;
        shared_->lifecycle.waitForEnd(deadline);
    }

    // Whether this process's worker runs; false in a child made by fork().
    bool running() const { return !shared_->lifecycle.inherited() && shared_->lifecycle.running; }
    void setRunning(bool value) { shared_->lifecycle.running = value; }

    Worker& worker() noexcept { return *shared_; }

private:
    // The thread's body: the worker's steps until stopped, each failure reported and the loop
    // going on; then the socket closed.
    static void run(Worker& b) {
        {
            const WorkerThreadState threadState;
            while (b.lifecycle.running && !b.lifecycle.inherited()) {
                try {
                    if (!b.step()) break;
                } catch (const std::exception& error) {
                    b.reportException(error);
                }
            }
            // Forked inside a callback: this thread is the child's only one; the parent goes on.
            if (b.lifecycle.inherited()) {
                b.releaseCopies();
                return;
            }
            b.windDown();
        }
        const int closeError = b.lifecycle.finish();
        if (closeError != 0) b.reportException(systemError("socket close exception", closeError));
    }

    void stopSignal() {
        shared_->lifecycle.running = false;
        shared_->wake();
    }

    // In a child made by fork(): lets go of the inherited worker without signalling or waiting for
    // the parent's worker. Its copies are closed as copies, never by number alone. Where that
    // thread held a reference at the fork, the worker can never be freed here: its callables are
    // released too.
    void releaseInherited() {
        shared_->releaseCopies();
        if (shared_.use_count() > 1) std::apply([](auto&... slot) { (slot.reset(), ...); }, shared_->slots());
        shared_.reset();
    }

    // For the methods, in a child made by fork(): the object goes on as an idle endpoint with the
    // same settings and callbacks, and lets go of the rest.
    void leaveInherited() {
        if (!shared_->lifecycle.inherited()) return;
        std::shared_ptr<Worker> fresh = shared_->sameSettings();
        releaseInherited();
        shared_ = std::move(fresh);
    }

    // The thread holds a reference of its own, so the worker outlives a thread that the
    // destructor could not wait for (one stuck at interpreter exit).
    std::shared_ptr<Worker> shared_;
};

}  // namespace velotrax
