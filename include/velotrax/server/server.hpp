#pragma once
// TCP request/reply server: one worker thread, one exchange at a time.
#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velotrax/common/fd.hpp"
#include "velotrax/common/slots.hpp"
#include "velotrax/common/worker.hpp"
#include "velotrax/server/lingering.hpp"
#include "velotrax/server/request_buffer.hpp"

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
    // Every byte read from the connection, what followed the terminator included.
    std::size_t received = 0;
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
    // the release of this one (see releaseInherited): its copies closed, its slots emptied.
    std::shared_ptr<Shared> sameSettings() const;
    void abandon() noexcept;
    // In a child made by fork(), on whichever thread lets go (the worker that forked in a
    // callback, or the child's stop or drop): closes every copy the child holds, the connection
    // in flight, the lingering ones, the listening socket and the wake counter. Reads nothing,
    // shuts nothing down (that would end the parent's streams) and touches no lock. The read
    // buffer stays mapped: the pages are the parent's until written, and a fork in the middle of
    // growing it leaves no address and size to trust.
    void releaseCopies() noexcept;

    // The worker's body and its steps, in the order of one exchange.
    void run();
    // Waits for a connection, a lingering peer or the wake, and serves what came; false when
    // woken to stop.
    bool awaitEvents();
    UniqueFd acceptNext();
    void serve(UniqueFd connection);
    Request receiveRequest(int fd);
    ByteBuffer callServer(const Request& request);
    void endServed(UniqueFd connection, const Request& request, std::size_t sent);
    // Ends a connection: endStream, then closeReporting.
    void endReporting(UniqueFd connection, bool writeShut, bool peerDone, const char* context);
    // Closes a connection whose stream has ended, reporting a failed close with context.
    void closeReporting(UniqueFd connection, const char* context);
    void pauseAfterShortage();
    void reportException(const std::exception& error);

    // The worker's own: what it polls, its read buffer, the connection it serves (recorded for
    // a forked child), and the connections that linger.
    std::vector<pollfd> events;
    RequestBuffer buffer;
    std::atomic<int> inFlight{-1};
    LingeringConnections lingering;
};

}  // namespace velotrax
