#pragma once
// What a Server and a Listener do alike around their worker: start it, end it, stop it for the
// collector, and let go of it in a forked child.
#include <chrono>
#include <concepts>
#include <memory>
#include <thread>

#include <pybind11/pybind11.h>

#include "velotrax/common/worker.hpp"

namespace velotrax {

// The block that an endpoint shares with its worker.
template <class Shared>
concept WorkerBlock = requires(Shared& s, const Shared& c) {
    { s.worker } -> std::same_as<WorkerSocket&>;
    // The worker's body, run on its own thread; ends with worker.finish() (or, in a forked
    // child, with closing its copies).
    { s.run() } -> std::same_as<void>;
    // Tells a waiting worker that running was cleared.
    { s.wake() };
    // In a forked child: a fresh idle block with the same settings and callbacks...
    { c.sameSettings() } -> std::same_as<std::shared_ptr<Shared>>;
    // ...and the release of the inherited one: closes the child's copies of its descriptors
    // and empties its slots, touching no lock.
    { s.abandon() } noexcept;
};

// In a child made by fork(): lets go of the inherited block without signalling or waiting for
// the parent's worker. Where that worker held a reference at the fork, the block can never be
// freed here: the child's copies of its descriptors are closed and its callables released.
template <WorkerBlock Shared>
void releaseInherited(std::shared_ptr<Shared>& shared) {
    if (shared.use_count() > 1) shared->abandon();
    shared.reset();
}

// For the methods of the owning object, in a child made by fork(): the object goes on as an
// idle endpoint with the same settings and callbacks, and lets go of the rest.
template <WorkerBlock Shared>
void leaveInherited(std::shared_ptr<Shared>& shared) {
    if (!shared->worker.inherited()) return;
    std::shared_ptr<Shared> fresh = shared->sameSettings();
    releaseInherited(shared);
    shared = std::move(fresh);
}

// The endpoint's start: opens the socket with open and starts the worker, which keeps the block.
template <WorkerBlock Shared>
void startWorker(std::shared_ptr<Shared>& shared, const char* busyContext, void (Shared::*open)()) {
    leaveInherited(shared);
    Shared& s = *shared;
    s.worker.start(busyContext, [&s, open] { (s.*open)(); }, [keep = shared] { keep->run(); });
}

// Holding the interpreter lock: clears running, wakes the worker and waits for it to end, without
// the lock, so that a callback in flight completes. Bounded by the worker's end deadline.
template <WorkerBlock Shared>
void haltWorker(Shared& s) {
    if (s.worker.inherited() || !s.worker.active()) return;
    s.worker.running = false;
    s.wake();
    const auto deadline = s.worker.endDeadline();
    pybind11::gil_scoped_release unlocked;
    s.worker.waitForEnd(deadline);
}

// The endpoint's destructor, holding the interpreter lock: ends the worker and waits until it
// has dropped its reference, so that the last reference, and with it the descriptors and
// callbacks, goes here. Gives up at the worker's end deadline (shorter during interpreter exit,
// when a worker may never get the lock back); the worker then frees everything itself when it
// ends.
template <WorkerBlock Shared>
void endWorker(std::shared_ptr<Shared>& shared) {
    if (shared->worker.inherited()) return releaseInherited(shared);
    if (shared->worker.active()) {
        shared->worker.running = false;
        shared->wake();
    }
    if (!shared->worker.active() && shared.use_count() == 1) return;
    const auto deadline = shared->worker.endDeadline();
    pybind11::gil_scoped_release unlocked;
    if (!shared->worker.waitForEnd(deadline)) return;
    while (shared.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

}  // namespace velotrax
