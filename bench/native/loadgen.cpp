// Load generator for the one-request-per-connection exchange: K requests over C concurrent
// connections, each one connect, send the request, read until the server closes, close.
// Non-blocking sockets driven by one edge-triggered epoll loop: each connection is registered
// once, and its close is seen from the hang-up flag without a last empty read, so the generator
// makes as few system calls per request as it can and costs far less than any server it
// measures. Prints one JSON object on standard output.
//
//   loadgen --port P [--host 127.0.0.1] [--requests K] [--concurrency C]
//           [--request-size N] [--expect-bytes M] [--time-limit S]
//           [--peer normal|late-byte|shutdown|half-close]
//
// --peer sets how each connection behaves besides reading the reply to its end and closing:
// late-byte sends one more byte once the reply begins; shutdown sends the request without its
// CR LF and shuts its sending side down after it, which is what frames the request then;
// half-close sends the whole request, CR LF included, and then shuts its sending side down, as
// a pipe into a command-line client does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    long requests = 1000;
    int concurrency = 1;
    long requestSize = 6;      // bytes on the wire, CR LF included
    long long expectBytes = -1;  // reply length to check; -1: any
    double timeLimit = 60.0;   // seconds for the whole run
    std::string peer = "normal";
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "loadgen: %s\n", why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
        const char* value = argv[++i];
        if (arg == "--host") o.host = value;
        else if (arg == "--port") o.port = std::atoi(value);
        else if (arg == "--requests") o.requests = std::atol(value);
        else if (arg == "--concurrency") o.concurrency = std::atoi(value);
        else if (arg == "--request-size") o.requestSize = std::atol(value);
        else if (arg == "--expect-bytes") o.expectBytes = std::atoll(value);
        else if (arg == "--time-limit") o.timeLimit = std::atof(value);
        else if (arg == "--peer") o.peer = value;
        else usage(("unknown option " + arg).c_str());
    }
    if (o.port <= 0 || o.port > 65535) usage("--port is required");
    if (o.requests < 1 || o.concurrency < 1 || o.requestSize < 2) usage("bad counts");
    if (o.peer != "normal" && o.peer != "late-byte" && o.peer != "shutdown" && o.peer != "half-close")
        usage("bad --peer");
    return o;
}

// "ping\r\n" for the smallest size; otherwise letters up to the size, ending in CR LF.
std::string makeRequest(long size) {
    if (size == 6) return "ping\r\n";
    std::string text(static_cast<size_t>(size - 2), 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    return text + "\r\n";
}

enum class Phase { Idle, Connecting, Sending, Receiving };

struct Slot {
    int fd = -1;
    Phase phase = Phase::Idle;
    size_t sent = 0;
    long long received = 0;
    Clock::time_point began;
};

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const bool lateByte = o.peer == "late-byte";
    const bool halfClose = o.peer == "shutdown" || o.peer == "half-close";
    std::string request = makeRequest(o.requestSize);
    if (o.peer == "shutdown") request.resize(request.size() - 2);  // the shutdown ends it instead

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(o.port));
    if (::inet_pton(AF_INET, o.host.c_str(), &server.sin_addr) != 1) usage("bad --host");

    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) { std::perror("epoll_create1"); return 1; }

    std::vector<Slot> slots(static_cast<size_t>(o.concurrency));
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(o.requests));
    std::vector<char> buffer(1 << 20);  // replies are drained, never kept

    long started = 0, finished = 0, errors = 0, badReplies = 0;
    long long bytesReceived = 0;
    std::string firstError;

    auto fail = [&](Slot& s, const char* what, int error) {
        ++errors;
        if (firstError.empty()) firstError = std::string(what) + ": " + std::strerror(error);
        ::close(s.fd);  // also leaves the epoll set
        s.fd = -1;
        s.phase = Phase::Idle;
        ++finished;
    };

    auto watch = [&](Slot& s, uint32_t events, int op) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = &s;
        if (::epoll_ctl(ep, op, s.fd, &ev) < 0) fail(s, "epoll_ctl", errno);
    };

    // Sends what is left of the request; switches to receiving once it is all out.
    auto sendSome = [&](Slot& s) {
        while (s.sent < request.size()) {
            const ssize_t n = ::send(s.fd, request.data() + s.sent, request.size() - s.sent, MSG_NOSIGNAL);
            if (n > 0) { s.sent += static_cast<size_t>(n); continue; }
            if (n < 0 && errno == EAGAIN) {
                s.phase = Phase::Sending;  // the next writable edge resumes it
                return;
            }
            fail(s, "send", errno);
            return;
        }
        if (halfClose && ::shutdown(s.fd, SHUT_WR) < 0) {
            fail(s, "shutdown", errno);
            return;
        }
        s.phase = Phase::Receiving;
    };

    auto launch = [&](Slot& s) {
        ++started;
        s.sent = 0;
        s.received = 0;
        s.began = Clock::now();
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) { fail(s, "socket", errno); return; }
        const int r = ::connect(s.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        if (r < 0 && errno != EINPROGRESS) { fail(s, "connect", errno); return; }
        s.phase = Phase::Connecting;
        watch(s, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, EPOLL_CTL_ADD);
    };

    auto complete = [&](Slot& s) {
        ::close(s.fd);
        s.fd = -1;
        s.phase = Phase::Idle;
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - s.began).count();
        latencies.push_back(us);
        bytesReceived += s.received;
        if (o.expectBytes >= 0 && s.received != o.expectBytes) ++badReplies;
        ++finished;
    };

    const auto begin = Clock::now();
    const auto deadline = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeLimit));
    bool timedOut = false;

    // Every idle slot takes the next request; a launch that fails at once leaves the slot idle.
    auto refill = [&] {
        for (Slot& s : slots)
            while (s.phase == Phase::Idle && started < o.requests) launch(s);
    };
    refill();

    std::vector<epoll_event> events(slots.size());
    while (finished < o.requests) {
        if (Clock::now() > deadline) { timedOut = true; break; }
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("epoll_wait");
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            Slot& s = *static_cast<Slot*>(events[i].data.ptr);
            if (s.fd < 0) continue;
            switch (s.phase) {
            case Phase::Connecting:
                // A refused connection shows as an error event; a failed one otherwise in send.
                if (events[i].events & EPOLLERR) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    fail(s, "connect", error ? error : ECONNREFUSED);
                    break;
                }
                if (events[i].events & EPOLLOUT) sendSome(s);
                break;
            case Phase::Sending:
                if (events[i].events & (EPOLLOUT | EPOLLERR)) sendSome(s);
                break;
            case Phase::Receiving: {
                // Once the peer's FIN is in (hang-up flag), a read shorter than the buffer has
                // taken everything; otherwise read until the queue is empty or the stream ends.
                const bool closed = events[i].events & (EPOLLRDHUP | EPOLLHUP);
                for (;;) {
                    const ssize_t r = ::recv(s.fd, buffer.data(), buffer.size(), 0);
                    if (r > 0) {
                        // The late byte may meet a server that has gone: its fate is not the reply's.
                        if (lateByte && s.received == 0) (void)::send(s.fd, "x", 1, MSG_NOSIGNAL);
                        s.received += r;
                        if (closed && static_cast<size_t>(r) < buffer.size()) { complete(s); break; }
                        continue;
                    }
                    if (r == 0) { complete(s); break; }
                    if (errno == EAGAIN) break;
                    fail(s, "recv", errno);
                    break;
                }
                break;
            }
            case Phase::Idle:
                break;
            }
        }
        refill();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        if (latencies.empty()) return 0.0;
        const size_t i = std::min(latencies.size() - 1, static_cast<size_t>(p * static_cast<double>(latencies.size())));
        return latencies[i];
    };
    double sum = 0;
    for (const double v : latencies) sum += v;
    const long ok = static_cast<long>(latencies.size());

    std::string escaped;
    for (const char c : firstError) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    std::printf(
        "{\"requests\": %ld, \"completed\": %ld, \"errors\": %ld, \"bad_replies\": %ld, \"timed_out\": %s, "
        "\"concurrency\": %d, \"peer\": \"%s\", \"request_bytes\": %zu, \"bytes_received\": %lld, "
        "\"elapsed_s\": %.6f, \"rps\": %.1f, \"mean_us\": %.1f, \"p50_us\": %.1f, \"p99_us\": %.1f, "
        "\"first_error\": \"%s\"}\n",
        o.requests, ok, errors, badReplies, timedOut ? "true" : "false", o.concurrency, o.peer.c_str(), request.size(),
        bytesReceived, elapsed, ok / elapsed, ok ? sum / ok : 0.0, percentile(0.50), percentile(0.99), escaped.c_str());
    return (errors || badReplies || timedOut) ? 3 : 0;
}
