#pragma once
// TCP request/reply server: one worker thread, one exchange at a time.
#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velotrax/common/lifecycle/endpoint.hpp"
#include "velotrax/common/sys/kernel.hpp"
#include "velotrax/common/python/slots.hpp"
#include "velotrax/common/lifecycle/worker.hpp"
#include "velotrax/server/lingering.hpp"
#include "velotrax/server/request_buffer.hpp"

namespace velotrax {

// What one request brought: its text, without the CR LF, in the worker's buffer; whether every
// byte is below 128, which makes the text its own str; and whether the peer closed its side.
struct Request {
    std::string_view text;
    bool ascii = true;
    bool peerClosed = false;
    // Every byte read from the connection, what followed the terminator included.
    std::size_t received = 0;
};

// The Server's worker: its state and its steps (see WorkerEndpoint): one worker thread, one exchange at a time.
struct ServerWorker {
    ServerWorker(const std::string& address, int port);

    static constexpr const char* kBusyContext = "server already running";
    static constexpr WorkerLifecycle::StopWait kStopWait{std::chrono::milliseconds(10), std::chrono::seconds(5), false,
                                                      "server socket close time out error"};

    const std::string address;
    const int port;
    // The event counter that stop writes to wake the worker.
    UniqueFd wake_fd;
    // The listening socket (socket_fd), running, and the thread.
    WorkerLifecycle lifecycle;
    ServerCallback serverCallback;
    ErrorCallback errorCallback;

    auto slots() { return std::tie(serverCallback, errorCallback); }
    // Opens the listening socket.
    void open();
    // Writes the wake counter; what write returned.
    ssize_t wake() noexcept;
    // stop's wake, with the server's own diagnostic line.
    void wakeForStop();
    // In a child made by fork(): a fresh idle worker state with the same settings and callbacks (the
    // parent's worker shares the inherited wake counter: the child needs one of its own).
    std::shared_ptr<ServerWorker> sameSettings() const;
    // In a child made by fork(), on whichever thread lets go (the worker that forked in a
    // callback, or the child's stop or drop): closes every copy the child holds, the connection
    // in flight, the lingering ones, the listening socket and the wake counter. Reads nothing,
    // shuts nothing down (that would end the parent's streams) and touches no lock. The read
    // buffer stays mapped: the pages are the parent's until written, and a fork in the middle of
    // growing it leaves no address and size to trust.
    void releaseCopies() noexcept;

    // The worker's steps, in the order of one exchange. step waits for a connection, a lingering
    // peer or the wake, and serves what came; false when woken to stop.
    bool step();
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
    // After the worker's loop: the lingering connections end, and the request memory goes.
    void windDown();

    // The worker's own: what it polls, its read buffer, the connection it serves (recorded for
    // a forked child), and the connections that linger.
    std::vector<pollfd> events;
    RequestBuffer buffer;
    std::atomic<int> inFlight{-1};
    LingeringConnections lingering;
};

class Server : public WorkerEndpoint<ServerWorker> {
public:
    // Raises when the wake counter cannot be created.
    Server(const std::string& address, int port) : WorkerEndpoint(address, port) {}
};

}  // namespace velotrax
