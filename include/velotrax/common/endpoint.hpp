#pragma once
// What a Server and a Listener share: one worker serving one socket, started and stopped from
// Python, ended with its object, and let go of in a forked child. Each endpoint brings only its
// block: the state its worker uses and the steps that differ.
#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

#include <pybind11/pybind11.h>

#include "velotrax/common/errors.hpp"
#include "velotrax/common/interpreter.hpp"
#include "velotrax/common/worker.hpp"

namespace velotrax {

// The block that an endpoint shares with its worker.
template <class Block>
concept WorkerBlock = requires(Block& b, const Block& c, const std::exception& error) {
    { b.worker } -> std::same_as<WorkerSocket&>;
    // Opens the socket, handing it to worker.hold() as soon as there is one; raises on failure.
    { b.open() } -> std::same_as<void>;
    // One pass of the worker's loop; false when woken to stop.
    { b.step() } -> std::same_as<bool>;
    { b.reportException(error) } -> std::same_as<void>;
    // The callback slots, as a tuple of references (for the collector, and to empty them).
    { b.slots() };
    // In a forked child: a fresh idle block with the same settings and callbacks...
    { c.sameSettings() } -> std::same_as<std::shared_ptr<Block>>;
    // ...and the one release of the inherited block's descriptors, which the child's worker (one
    // that forked inside a callback) and the child's stop or drop both call: closes every copy,
    // shuts nothing down (that would end the parent's streams), touches no lock.
    { b.releaseCopies() } noexcept;
    { Block::kBusyContext } -> std::convertible_to<const char*>;
    { Block::kStopWait } -> std::convertible_to<WorkerSocket::StopWait>;
    // The hooks, each required so that a misspelt one fails to compile; a block writes an empty
    // one where it has nothing to do.
    // Ends the worker's wait at once, for the end of the object (without one, the worker sees
    // running cleared within its next wait: kStopWait says how long stop then looks).
    { b.wake() } noexcept;
    // stop's wake.
    { b.wakeForStop() } -> std::same_as<void>;
    // The work after the worker's loop, on the worker, in this process only.
    { b.windDown() } -> std::same_as<void>;
};

template <WorkerBlock Block>
class WorkerEndpoint {
public:
    template <class... Args>
    explicit WorkerEndpoint(Args&&... args) : shared_(std::make_shared<Block>(std::forward<Args>(args)...)) {}
    // Holding the interpreter lock: ends the worker and waits until it has dropped its reference,
    // so that the last reference, and with it the descriptors and callbacks, goes here. Gives up
    // at the worker's end deadline (shorter during interpreter exit, when a worker may never get
    // the lock back); the worker then frees everything itself when it ends.
    ~WorkerEndpoint() {
        if (shared_->worker.inherited()) {
            releaseInherited();
            return;
        }
        if (shared_->worker.active()) stopSignal();
        if (!shared_->worker.active() && shared_.use_count() == 1) return;
        const auto deadline = shared_->worker.endDeadline();
        pybind11::gil_scoped_release unlocked;
        if (!shared_->worker.waitForEnd(deadline)) return;
        while (shared_.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    WorkerEndpoint(const WorkerEndpoint&) = delete;
    WorkerEndpoint& operator=(const WorkerEndpoint&) = delete;

    // Opens the socket and starts the worker, which keeps the block. Raises on failure.
    void start() {
        leaveInherited();
        Block& b = *shared_;
        b.worker.start(Block::kBusyContext, [&b] { b.open(); }, [keep = shared_] { run(*keep); });
    }

    // Clears running, wakes the worker and waits (without the interpreter lock) for it to close
    // the socket; raises at the block's stop bound.
    void stop() {
        leaveInherited();
        Block& b = *shared_;
        const WorkerSocket::StopTarget target = b.worker.stopTarget();
        b.worker.running = false;
        b.wakeForStop();
        b.worker.awaitStop(Block::kStopWait, target);
    }

    // For the collector, holding the interpreter lock: stops the worker and waits for it to end,
    // without the lock, so that a callback in flight completes. Bounded by the end deadline.
    void halt() {
        if (shared_->worker.inherited() || !shared_->worker.active()) return;
        stopSignal();
        const auto deadline = shared_->worker.endDeadline();
        pybind11::gil_scoped_release unlocked;
        shared_->worker.waitForEnd(deadline);
    }

    // Whether this process's worker runs; false in a child made by fork().
    bool running() const { return !shared_->worker.inherited() && shared_->worker.running; }
    void setRunning(bool value) { shared_->worker.running = value; }

    Block& block() noexcept { return *shared_; }

private:
    // The worker's body: the block's steps until stopped, each failure reported and the loop
    // going on; then the socket closed.
    static void run(Block& b) {
        {
            const WorkerThreadState threadState;
            while (b.worker.running && !b.worker.inherited()) {
                try {
                    if (!b.step()) break;
                } catch (const std::exception& error) {
                    b.reportException(error);
                }
            }
            // Forked inside a callback: this thread is the child's only one; the parent goes on.
            if (b.worker.inherited()) {
                b.releaseCopies();
                return;
            }
            b.windDown();
        }
        const int closeError = b.worker.finish();
        if (closeError != 0) b.reportException(systemError("socket close exception", closeError));
    }

    void stopSignal() {
        shared_->worker.running = false;
        shared_->wake();
    }

    // In a child made by fork(): lets go of the inherited block without signalling or waiting for
    // the parent's worker. Its copies are closed as copies, never by number alone. Where that
    // worker held a reference at the fork, the block can never be freed here: its callables are
    // released too.
    void releaseInherited() {
        shared_->releaseCopies();
        if (shared_.use_count() > 1) std::apply([](auto&... slot) { (slot.reset(), ...); }, shared_->slots());
        shared_.reset();
    }

    // For the methods, in a child made by fork(): the object goes on as an idle endpoint with the
    // same settings and callbacks, and lets go of the rest.
    void leaveInherited() {
        if (!shared_->worker.inherited()) return;
        std::shared_ptr<Block> fresh = shared_->sameSettings();
        releaseInherited();
        shared_ = std::move(fresh);
    }

    // The worker holds a reference of its own, so the block outlives a worker that the
    // destructor could not wait for (one stuck at interpreter exit).
    std::shared_ptr<Block> shared_;
};

}  // namespace velotrax
