/* A preload library that counts, per call name, the system calls the velotrax module makes.
 *
 * Each wrapper forwards to the next definition and counts the call only when its return address
 * lies in the module (an object whose file name starts with "velotrax"), so that Python's, libc's
 * and the peers' own calls are left out. The counts are written as JSON to the file named by
 * SYSCOUNT_OUT on SIGUSR1 and when the process ends: a reader diffs two snapshots to leave out
 * start-up and warm-up. Futex waits inside the thread calls are not seen, only the waits asked
 * for (pthread_cond_clockwait).
 *
 * bench/ab.py checks the totals against the kernel's own count over the same exchanges (perf on
 * the one tracepoint raw_syscalls:sys_enter). Per call, perf stat -e 'syscalls:sys_enter_*' -p PID
 * over the same exchanges agrees too, but its 350 events, switched with every thread at every
 * context switch, slow the worker enough to change how timing-dependent exchanges end: a run
 * under it is not the run counted here, and 80be419 made 1.01 polls an exchange under it against
 * 2.00 unwatched.
 *
 * The list of calls and the finder of the module's code are shared with tests/faultinject.c.
 *
 *   gcc -O2 -shared -fPIC -o syscount.so syscount.c -ldl
 *   LD_PRELOAD=./syscount.so SYSCOUNT_OUT=counts.json python3.14 ...; kill -USR1 PID
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "../../tests/native/calls.h"

#define CALLS(X) SYSTEM_CALLS(X) X(madvise) X(munmap) X(pthread_create) X(pthread_cond_clockwait)

enum { CALLS(CALL_ENUM) CALL_COUNT };
static const char* const names[CALL_COUNT] = {CALLS(CALL_NAME)};
static atomic_long counts[CALL_COUNT];

static void count(int call, const void* caller) {
    if (learn() && within(&module_code, caller)) atomic_fetch_add_explicit(&counts[call], 1, memory_order_relaxed);
}

/* Resolved on first use: a call may come before this library's constructor has run. */
#define FORWARD(name, ...)                                                            \
    static __typeof__(name)* next;                                                    \
    if (next == NULL) next = (__typeof__(name)*)dlsym(RTLD_NEXT, #name);              \
    count(CALL_##name, __builtin_return_address(0));                                  \
    return next(__VA_ARGS__)

int accept(int fd, struct sockaddr* address, socklen_t* length) { FORWARD(accept, fd, address, length); }
int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
    FORWARD(accept4, fd, address, length, flags);
}
int bind(int fd, const struct sockaddr* address, socklen_t length) { FORWARD(bind, fd, address, length); }
int close(int fd) { FORWARD(close, fd); }
int connect(int fd, const struct sockaddr* address, socklen_t length) { FORWARD(connect, fd, address, length); }
int eventfd(unsigned int initial, int flags) { FORWARD(eventfd, initial, flags); }
int getsockopt(int fd, int level, int option, void* value, socklen_t* length) {
    FORWARD(getsockopt, fd, level, option, value, length);
}
int listen(int fd, int backlog) { FORWARD(listen, fd, backlog); }
int madvise(void* address, size_t length, int advice) { FORWARD(madvise, address, length, advice); }
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    FORWARD(mmap, address, length, protection, flags, fd, offset);
}
int munmap(void* address, size_t length) { FORWARD(munmap, address, length); }
int nanosleep(const struct timespec* interval, struct timespec* left) { FORWARD(nanosleep, interval, left); }
int poll(struct pollfd* fds, nfds_t n, int timeout) { FORWARD(poll, fds, n, timeout); }
int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
    FORWARD(ppoll, fds, n, timeout, mask);
}
ssize_t read(int fd, void* buffer, size_t length) { FORWARD(read, fd, buffer, length); }
ssize_t recv(int fd, void* buffer, size_t length, int flags) { FORWARD(recv, fd, buffer, length, flags); }
ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, struct sockaddr* from, socklen_t* fromLength) {
    FORWARD(recvfrom, fd, buffer, length, flags, from, fromLength);
}
ssize_t send(int fd, const void* buffer, size_t length, int flags) { FORWARD(send, fd, buffer, length, flags); }
ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const struct sockaddr* to, socklen_t toLength) {
    FORWARD(sendto, fd, buffer, length, flags, to, toLength);
}
int setsockopt(int fd, int level, int option, const void* value, socklen_t length) {
    FORWARD(setsockopt, fd, level, option, value, length);
}
int shutdown(int fd, int how) { FORWARD(shutdown, fd, how); }
int socket(int domain, int type, int protocol) { FORWARD(socket, domain, type, protocol); }
ssize_t write(int fd, const void* buffer, size_t length) { FORWARD(write, fd, buffer, length); }
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
    FORWARD(pthread_create, thread, attributes, routine, argument);
}
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* until) {
    FORWARD(pthread_cond_clockwait, cond, mutex, clock, until);
}

/* The variadic ones take their one optional argument as a word, as the kernel does. */
int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    FORWARD(ioctl, fd, request, argument);
}
int fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    FORWARD(fcntl, fd, command, argument);
}
void* mremap(void* old, size_t oldLength, size_t newLength, int flags, ...) {
    va_list args;
    va_start(args, flags);
    void* newAddress = va_arg(args, void*);
    va_end(args);
    FORWARD(mremap, old, oldLength, newLength, flags, newAddress);
}

/* The snapshot is written from a signal handler: only calls safe there, and no stdio. */
static char* put(char* at, const char* text) {
    while (*text) *at++ = *text++;
    return at;
}

static char* put_number(char* at, long value) {
    char digits[24];
    int n = 0;
    do digits[n++] = (char)('0' + value % 10);
    while ((value /= 10) > 0);
    while (n > 0) *at++ = digits[--n];
    return at;
}

/* SYSCOUNT_OUT, read once: the environment is no place to look from a signal handler. */
static char path[4096];

static void dump(void) {
    if (path[0] == '\0') return;
    static char text[64 * CALL_COUNT + 64], temporary[sizeof path + 8];
    char* at = put(text, "{\"module_loaded\": ");
    at = put_number(at, atomic_load(&learned));
    at = put(at, ", \"calls\": {");
    for (int i = 0; i < CALL_COUNT; ++i) {
        at = put(at, i ? ", \"" : "\"");
        at = put(at, names[i]);
        at = put(at, "\": ");
        at = put_number(at, atomic_load(&counts[i]));
    }
    at = put(at, "}}\n");
    /* Written aside and renamed, so that a reader never sees half of it. */
    *put(put(temporary, path), ".tmp") = '\0';
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    /* Straight to the kernel: this library's own wrappers would resolve names, not safe here. */
    for (const char* from = text; from < at;) {
        const long n = syscall(SYS_write, fd, from, (size_t)(at - from));
        if (n <= 0) break;
        from += n;
    }
    syscall(SYS_close, fd);
    rename(temporary, path);
}

static void on_signal(int signal) {
    (void)signal;
    const int saved = errno;
    dump();
    errno = saved;
}

__attribute__((constructor)) static void start(void) {
    const char* out = getenv("SYSCOUNT_OUT");
    if (out == NULL || strlen(out) >= sizeof path) return;
    strcpy(path, out);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;  /* the interrupted read of an idle interpreter goes on */
    sigaction(SIGUSR1, &action, NULL);
}

__attribute__((destructor)) static void end(void) { dump(); }
