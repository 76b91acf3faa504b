#pragma once
// UDP multicast receiver: joins the group on each interface and hands each datagram, as text,
// to listenCallback from a worker thread.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "velotrax/common/slots.hpp"
#include "velotrax/common/worker.hpp"

namespace velotrax {

class Listener {
public:
    explicit Listener(const std::vector<std::string>& interfaces);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Opens the socket, joins the group and starts the worker. Raises on failure.
    void start();
    // Clears running and waits (without the interpreter lock) for the worker to close the
    // socket; raises after about 5 seconds.
    void stop();
    // Whether this process's worker listens; false in a child made by fork().
    bool running() const;
    void setRunning(bool value);

    // Everything the worker uses. The worker holds a reference of its own, so this outlives a
    // worker that the destructor could not wait for (one stuck at interpreter exit).
    struct Shared;
    std::shared_ptr<Shared> shared;
};

struct Listener::Shared {
    explicit Shared(const std::vector<std::string>& interfaces);

    const std::vector<std::string> interfaces;
    // The socket (socket_fd), running, and the worker.
    WorkerSocket worker;
    ErrorCallback errorCallback;
    ListenCallback listenCallback;

    void openGroupSocket();
    void run();
    bool receiveOne();
    void reportException(const std::exception& error);
    // Nothing to do: the worker sees running cleared within its next wait for a datagram.
    void wake() noexcept {}
    // In a child made by fork(): a fresh idle block with the same settings and callbacks, and
    // the release of this one (see releaseInherited).
    std::shared_ptr<Shared> sameSettings() const;
    void abandon() noexcept;
};

}  // namespace velotrax
