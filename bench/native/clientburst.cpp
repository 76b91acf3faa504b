// The Client's design without Python: M exchanges dispatched at once, each on a detached
// thread of its own that connects without blocking, sends "ping\r\n", reads into a fresh
// zero-filled 1 MiB buffer until the server closes, appends to a reply vector and reports
// back. Timed until every exchange has reported: what one-thread-per-transmission allows on
// this machine. Prints one JSON object.
//
//   clientburst --port P [--transmissions M] [--time-limit S] [--buffer fresh|pooled] [--stack-kib N]
//
// --buffer pooled takes the 1 MiB buffers from a free list instead of mapping a fresh one per
// exchange, and --stack-kib starts the threads with that stack size instead of the default:
// what those two changes to the design would buy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBufferSize = 1 << 20;
bool pooled = false;
std::mutex poolLock;
std::vector<unsigned char*> pool;

unsigned char* takeBuffer() {
    if (pooled) {
        std::lock_guard guard(poolLock);
        if (!pool.empty()) {
            unsigned char* buffer = pool.back();
            pool.pop_back();
            return buffer;
        }
    }
    return static_cast<unsigned char*>(
        ::mmap(nullptr, kBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
}

void giveBack(unsigned char* buffer) {
    if (pooled) {
        std::lock_guard guard(poolLock);
        pool.push_back(buffer);
    } else {
        ::munmap(buffer, kBufferSize);
    }
}

std::mutex lock;
std::condition_variable arrived;
long done = 0, failed = 0, badReplies = 0;

void report(bool ok, size_t size) {
    std::lock_guard guard(lock);
    ++done;
    if (!ok) ++failed;
    else if (size != 4) ++badReplies;
    arrived.notify_one();
}

bool await(int fd, short events) {
    pollfd entry{fd, events, 0};
    if (::poll(&entry, 1, 5000) <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

void transmit(sockaddr_in server) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    bool ok = fd >= 0 && ::ioctl(fd, FIONBIO, &on) == 0;
    if (ok && ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) < 0) ok = await(fd, POLLOUT);
    const char request[] = "ping\r\n";
    size_t sent = 0;
    while (ok) {
        const ssize_t n = ::send(fd, request + sent, 6 - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        else if (n == 0) break;
        else if (errno == EAGAIN) ok = await(fd, POLLOUT);
        else ok = false;
    }
    std::vector<unsigned char> reply;
    if (ok) {
        unsigned char* bytes = takeBuffer();
        for (;;) {
            const ssize_t n = ::recv(fd, bytes, kBufferSize, 0);
            if (n > 0) reply.insert(reply.end(), bytes, bytes + n);
            else if (n == 0) break;
            else if (errno != EAGAIN || !await(fd, POLLIN)) { ok = false; break; }
        }
        giveBack(bytes);
    }
    if (fd >= 0) ::close(fd);
    report(ok, reply.size());
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    long transmissions = 1000;
    double timeLimit = 60;
    long stackKiB = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--port") port = std::atoi(argv[i + 1]);
        else if (arg == "--transmissions") transmissions = std::atol(argv[i + 1]);
        else if (arg == "--time-limit") timeLimit = std::atof(argv[i + 1]);
        else if (arg == "--buffer") pooled = std::string(argv[i + 1]) == "pooled";
        else if (arg == "--stack-kib") stackKiB = std::atol(argv[i + 1]);
        else { std::fprintf(stderr, "clientburst: unknown option %s\n", arg.c_str()); return 2; }
    }
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const auto begin = Clock::now();
    static sockaddr_in target = server;
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackKiB > 0) ::pthread_attr_setstacksize(&attributes, static_cast<size_t>(stackKiB) << 10);
    for (long i = 0; i < transmissions; ++i) {
        pthread_t thread;
        if (::pthread_create(&thread, &attributes, [](void*) -> void* { transmit(target); return nullptr; }, nullptr) != 0)
            report(false, 0);
    }
    bool complete;
    {
        std::unique_lock guard(lock);
        complete = arrived.wait_for(guard, std::chrono::duration<double>(timeLimit), [&] { return done == transmissions; });
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    std::lock_guard guard(lock);
    std::printf("{\"kind\": \"native\", \"exchanges\": %ld, \"arrived\": %ld, \"errors\": %ld, \"bad_replies\": %ld, "
                "\"complete\": %s, \"elapsed_s\": %.6f, \"rate\": %.1f}\n",
                transmissions, done, failed, badReplies, complete ? "true" : "false", elapsed, done / elapsed);
    std::fflush(stdout);
    std::_Exit(complete && !failed ? 0 : 3);  // threads still running must not hold up the exit
}
