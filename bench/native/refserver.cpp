// Reference servers without Python, serving one connection at a time:
//
//   same    the Server's design: one thread waits with poll on the listening socket and one
//           more descriptor, accepts one connection, makes it non-blocking, reads in 1024-byte
//           chunks until the text ends in CR LF, sends a fixed reply, closes, and only then
//           waits again. The most a server of that design can do on this machine.
//   fewest  the fewest system calls an exchange can take: a blocking accept4 (SOCK_CLOEXEC),
//           recv into 64 KiB, send, close. Its time-outs are SO_RCVTIMEO and SO_SNDTIMEO set
//           once on the listening socket, which every accepted socket inherits.
//
//   refserver --port P [--mode same|fewest] [--reply-size N] [--backlog B] [--requests N]
//
// The reply is "pong" unless --reply-size asks for N bytes. Prints {"ready": ...} once
// listening. SIGUSR1 prints the thread's CPU time so far; SIGTERM or SIGINT print it and exit,
// as does serving --requests N exchanges. In the same mode the signals arrive through a
// signalfd, the second descriptor of the poll; in the fewest mode they interrupt accept4.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

long requestsServed = 0;
long failures = 0;

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

void report(const char* event) {
    timespec cpu{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    std::printf("{\"event\": \"%s\", \"requests\": %ld, \"failures\": %ld, \"thread_cpu_s\": %.9f, "
                "\"utime_s\": %.6f, \"stime_s\": %.6f}\n",
                event, requestsServed, failures, seconds(cpu), seconds(usage.ru_utime), seconds(usage.ru_stime));
    std::fflush(stdout);
}

bool waitFor(int fd, short events, int timeoutMs) {
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, timeoutMs) > 0;
}

// One exchange; false when it failed (the caller closes the connection either way).
bool serve(int fd, const std::vector<char>& reply) {
    int on = 1;
    if (::ioctl(fd, FIONBIO, &on) < 0) return false;

    std::string text;
    char chunk[1024];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            const void* nul = std::memchr(chunk, '\0', static_cast<size_t>(n));
            text.append(chunk, nul ? static_cast<const char*>(nul) - chunk : n);
            if (text.ends_with("\r\n")) break;
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN) {
            if (!waitFor(fd, POLLIN, 3000)) return false;
        } else {
            return false;
        }
    }

    size_t sent = 0;
    for (;;) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        else if (n == 0) return true;
        else if (errno == EAGAIN) {
            if (!waitFor(fd, POLLOUT, 5000)) return false;
        } else {
            return false;
        }
    }
}

// The fewest mode's exchange on a blocking socket; a time-out shows as a failed recv or send.
bool serveBlocking(int fd, const std::vector<char>& reply) {
    static char chunk[1 << 16];
    char last[2] = {0, 0};
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0) return false;
        if (n == 0) break;
        if (n == 1) {
            last[0] = last[1];
            last[1] = chunk[0];
        } else {
            last[0] = chunk[n - 2];
            last[1] = chunk[n - 1];
        }
        if (last[0] == '\r' && last[1] == '\n') break;
    }
    for (size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

volatile sig_atomic_t signalled = 0;

void note(int signo) { signalled = signo; }

int serveFewest(int server_fd, const std::vector<char>& reply, long limit) {
    // No SA_RESTART: a signal must end the blocking accept4.
    struct sigaction action{};
    action.sa_handler = note;
    for (const int signo : {SIGTERM, SIGINT, SIGUSR1}) ::sigaction(signo, &action, nullptr);
    const timeval receiveLimit{3, 0}, sendLimit{5, 0};
    ::setsockopt(server_fd, SOL_SOCKET, SO_RCVTIMEO, &receiveLimit, sizeof receiveLimit);
    ::setsockopt(server_fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    for (;;) {
        if (signalled) {
            const int signo = signalled;
            signalled = 0;
            report(signo == SIGUSR1 ? "cpu" : "exit");
            if (signo != SIGUSR1) return 0;
        }
        // EINTR from a signal, EAGAIN from the receive time-out: look at the signals again.
        const int fd = ::accept4(server_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (serveBlocking(fd, reply)) ++requestsServed;
        else ++failures;
        ::close(fd);
        if (limit > 0 && requestsServed + failures >= limit) {
            report("exit");
            return 0;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, backlog = 5;
    long replySize = -1, limit = -1;
    std::string mode = "same";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--port") port = std::atoi(argv[i + 1]);
        else if (arg == "--reply-size") replySize = std::atol(argv[i + 1]);
        else if (arg == "--backlog") backlog = std::atoi(argv[i + 1]);
        else if (arg == "--requests") limit = std::atol(argv[i + 1]);
        else if (arg == "--mode") mode = argv[i + 1];
        else { std::fprintf(stderr, "refserver: unknown option %s\n", arg.c_str()); return 2; }
    }
    const bool fewest = mode == "fewest";
    if (!fewest && mode != "same") { std::fprintf(stderr, "refserver: unknown mode %s\n", mode.c_str()); return 2; }

    std::vector<char> reply;
    if (replySize < 0) {
        reply = {'p', 'o', 'n', 'g'};
    } else {
        reply.resize(static_cast<size_t>(replySize));
        for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 26);
    }

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGUSR1);
    int signal_fd = -1;
    if (!fewest) {
        sigprocmask(SIG_BLOCK, &mask, nullptr);
        signal_fd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    // Ends with whoever started it, even when that one is killed outright.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) return 0;

    const int server_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(server_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!fewest) ::ioctl(server_fd, FIONBIO, &one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if ((!fewest && signal_fd < 0) || server_fd < 0 || ::bind(server_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
        ::listen(server_fd, backlog) < 0) {
        std::perror("refserver");
        return 1;
    }
    socklen_t length = sizeof local;
    ::getsockname(server_fd, reinterpret_cast<sockaddr*>(&local), &length);
    std::printf("{\"event\": \"ready\", \"port\": %d, \"reply_bytes\": %zu}\n", ntohs(local.sin_port), reply.size());
    std::fflush(stdout);
    if (fewest) return serveFewest(server_fd, reply, limit);

    pollfd fds[2] = {{server_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("poll");
            return 1;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signal_fd, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGUSR1) {
                    report("cpu");
                } else {
                    report("exit");
                    return 0;
                }
            }
            continue;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept(server_fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (fd < 0) continue;
        if (serve(fd, reply)) ++requestsServed;
        else ++failures;
        ::close(fd);
        if (limit > 0 && requestsServed + failures >= limit) {
            report("exit");
            return 0;
        }
    }
}
