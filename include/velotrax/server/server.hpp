#pragma once
// TCP request/reply server: one worker thread, one exchange at a time.
#include <poll.h>
#include <sys/types.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velotrax/common/fd.hpp"
#include "velotrax/common/slots.hpp"
#include "velotrax/common/worker.hpp"
#include "velotrax/server/lingering.hpp"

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

// What one request brought: its text, without the CR LF, in the worker's buffer; whether every
// byte is below 128, which makes the text its own str; and whether the peer closed its side.
struct Request {
    std::string_view text;
    bool ascii = true;
    bool peerClosed = false;
};

struct Server::Shared {
    Shared(const std::string& address, int port);

    const std::string address;
    const int port;
    // The event counter that stop writes to wake the worker.
    UniqueFd wake_fd;
    // The listening socket (socket_fd), running, and the worker.
    WorkerSocket worker;
    ServerCallback serverCallback;
    ErrorCallback errorCallback;

    void openListeningSocket();
    // Writes the wake counter; what write returned.
    ssize_t wake() noexcept;
    // In a child made by fork(): a fresh idle block with the same settings and callbacks, and
    // the release of this one (see releaseInherited).
    std::shared_ptr<Shared> sameSettings() const;
    void abandon() noexcept;

    // The worker's body and its steps, in the order of one exchange.
    void run();
    // Waits for a connection, a lingering peer or the wake; false when woken to stop.
    bool awaitEvents();
    UniqueFd acceptNext();
    void serve(UniqueFd connection);
    Request receiveRequest(int fd);
    ByteBuffer callServer(const Request& request);
    void closeServed(UniqueFd connection, bool peerClosed);
    void closeReporting(UniqueFd connection, const char* context);
    void pauseAfterShortage();
    void reportException(const std::exception& error);
    // In a forked child, where this thread is the only one: closes the child's copies.
    void leaveChild() noexcept;

    // The worker's own: what it polls, and its read buffer.
    std::vector<pollfd> events;
    std::vector<char> buffer;
    LingeringConnections lingering;
};

}  // namespace velotrax
