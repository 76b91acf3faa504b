#pragma once
// TCP request/reply server: one worker thread, one connection at a time.
#include <sys/types.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "velotrax/common/fd.hpp"
#include "velotrax/common/types.hpp"
#include "velotrax/common/worker.hpp"

namespace velotrax {

class Server {
public:
    // Raises when the wake counter cannot be created.
    Server(const std::string& address, int port);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listening socket and starts the worker. Raises on failure.
    void start();
    // Clears running, wakes the worker and waits (without the interpreter lock) for it to close
    // the listening socket; raises after about 5 seconds.
    void stop();
    // Whether this process's worker serves; false in a child made by fork().
    bool running() const;
    void setRunning(bool value);

    // Everything the worker uses. The worker holds a reference of its own, so this outlives a
    // worker that the destructor could not wait for (one stuck at interpreter exit).
    struct Shared;
    std::shared_ptr<Shared> shared;
};

struct Server::Shared {
    Shared(const std::string& address, int port);
    ~Shared();

    const std::string address;
    const int port;
    // The event counter that stop writes to wake the worker.
    UniqueFd wake_fd;
    // The listening socket (server_fd), running, and the worker.
    WorkerSocket worker;
    ServerCallback serverCallback;
    ErrorCallback errorCallback;

    void openListeningSocket();
    void run();
    bool serveNext(int& client_fd, std::vector<char>& buffer);
    void serveConnection(int& client_fd, std::vector<char>& buffer);
    void pauseAfterShortage();
    // Writes the wake counter; what write returned.
    ssize_t wake() noexcept;
    void reportException(const std::exception& error);
    // In a child made by fork(): a fresh idle block with the same settings and callbacks, and
    // the release of this one (see releaseInherited).
    std::shared_ptr<Shared> sameSettings() const;
    void abandon() noexcept;

    // Set by the worker when accept failed for lack of descriptors or memory.
    bool starved = false;
};

}  // namespace velotrax
