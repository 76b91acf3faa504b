#pragma once
// TCP request/reply server: one worker thread, one connection at a time.
#include <poll.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include "velotrax/common/types.hpp"
#include "velotrax/common/worker.hpp"

namespace velotrax {

class Server {
public:
    Server(const std::string& address, int port);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listening socket and starts the worker. Raises on failure.
    void start();
    // Clears running, wakes the worker and waits (without the interpreter lock) for the
    // listening socket to close; raises after about 5 seconds.
    void stop();

    // Everything the worker uses. The worker holds a reference of its own, so this outlives a
    // worker that the destructor could not wait for (one stuck at interpreter exit).
    struct Shared;
    const std::shared_ptr<Shared> shared;
};

struct Server::Shared {
    Shared(const std::string& address, int port);
    ~Shared();

    std::atomic<int> server_fd{-1};
    const std::string address;
    const int port;
    std::atomic<bool> running{false};
    const int wake_fd;
    pollfd poll_fds[2]{};
    ServerCallback serverCallback;
    ErrorCallback errorCallback;

    WorkerSlot worker;
    // server_fd holds a socket that no worker owns (a failed start): start and the destructor close
    // it. Touched only by Python threads.
    bool leftover = false;

    void openListeningSocket();
    void run();
    bool pass(int& client_fd);
    void serveConnection(int& client_fd);
    void closeListeningSocket();
    void reportException(const std::exception& error);
};

}  // namespace velotrax
