#pragma once
// UDP multicast receiver: joins the group on each interface and hands each datagram, as text,
// to listenCallback from a worker thread.
#include <netinet/in.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "velotrax/common/types.hpp"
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

    // Everything the worker uses. The worker holds a reference of its own, so this outlives a
    // worker that the destructor could not wait for (one stuck at interpreter exit).
    struct Shared;
    const std::shared_ptr<Shared> shared;
};

struct Listener::Shared {
    explicit Shared(const std::vector<std::string>& interfaces);
    ~Shared();

    std::atomic<int> socket_fd{-1};
    std::atomic<bool> running{false};
    sockaddr_in bindAddress{};
    const std::vector<std::string> interfaces;
    ErrorCallback errorCallback;
    ListenCallback listenCallback;

    WorkerSlot worker;
    // socket_fd holds a socket that no worker owns (a failed start): start and the destructor close
    // it. Touched only by Python threads.
    bool leftover = false;

    void openSocket();
    void run();
    bool receiveOne();
    void closeSocket();
    void reportException(const std::exception& error);
};

}  // namespace velotrax
