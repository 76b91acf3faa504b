#pragma once
// UDP multicast receiver: joins the group on each interface and hands each datagram, as text,
// to listenCallback from a worker thread.
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "velotrax/common/lifecycle/endpoint.hpp"
#include "velotrax/common/python/slots.hpp"
#include "velotrax/common/lifecycle/worker.hpp"

namespace velotrax {

// The Listener's worker: its state and its steps (see WorkerEndpoint).
struct ListenerWorker {
    explicit ListenerWorker(const std::vector<std::string>& interfaces);

    static constexpr const char* kBusyContext = "listener already running";
    // Without a wake, the worker sees running cleared within its next wait for a datagram: stop
    // looks every half second.
    static constexpr WorkerLifecycle::StopWait kStopWait{std::chrono::milliseconds(500), std::chrono::seconds(5), true,
                                                      "listener socket close time out error"};

    const std::vector<std::string> interfaces;
    // The socket (socket_fd), running, and the thread.
    WorkerLifecycle lifecycle;
    ErrorCallback errorCallback;
    ListenCallback listenCallback;

    auto slots() { return std::tie(errorCallback, listenCallback); }
    // Opens the socket and joins the group on each interface.
    void open();
    // Takes one datagram to listenCallback, or waits a while for one.
    bool step();
    void reportException(const std::exception& error);
    std::shared_ptr<ListenerWorker> sameSettings() const;
    // In a child made by fork(): closes the child's copy of the socket.
    void releaseCopies() noexcept { lifecycle.closeInheritedSocket(); }
    // No wake: the worker's wait for a datagram is short (see kStopWait).
    void wake() noexcept {}
    void wakeForStop() {}
    // Nothing outlives the loop but the socket, which the lifecycle closes.
    void windDown() {}

private:
    bool receiveOne();
};

// UDP multicast receiver: joins the group on each interface and hands each datagram, as text, to
// listenCallback from a worker thread.
class Listener : public WorkerEndpoint<ListenerWorker> {
public:
    explicit Listener(const std::vector<std::string>& interfaces) : WorkerEndpoint(interfaces) {}
};

}  // namespace velotrax
