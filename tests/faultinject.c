/* A preload library that fails one chosen call made by the velotrax module, once.
 *
 * fi_arm(kind, nth, error, threads, arg) makes the nth call of `kind` after it (counting only
 * calls that match) return the failure `error`. A call matches when it is made from the module's
 * own code (its return address lies in the module: the test's peer sockets, Python and libc are
 * never touched), on the chosen threads, and, where arg is not -1, with that argument (the
 * option of setsockopt/getsockopt, the command of fcntl/ioctl, the descriptor count of poll, the
 * flags of recv, what a poll waits for). Allocations made through libstdc++ (operator new) count as the module's too.
 * fi_fired() tells how many faults fired, so that a case knows its fault was met.
 *
 * Calls that the kernel completes even when they fail (close) are made, then reported failed.
 *
 * fi_count(1) starts counting the system calls that the module's workers make (from 0), by kind;
 * fi_counted(kind) tells how many of that kind, or of all kinds for NULL, fi_count(0) stops;
 * fi_kind(i) names the ith kind counted, NULL past the last.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "native/calls.h"

enum { ANY_THREAD = 0, ARMING_THREAD = 1, WORKER_THREADS = 2 };

/* Up to four faults wait at once (a failed send, then a failed wait for room, say). */
struct fault {
    atomic_int armed;
    char kind[32];
    atomic_long matched;
    long nth;
    int error, threads;
    long arg;
    pthread_t arming_thread;
};
#define MAX_FAULTS 4
static struct fault faults[MAX_FAULTS];
static atomic_int fired;
static __thread int worker_thread __attribute__((tls_model("initial-exec")));

/* Arms a fault: the nth matching call of kind fails with error. Its number for fi_matched, or 0
 * when the module is not loaded yet or every fault is taken. */
int fi_arm(const char* kind, long nth, int error, int threads, long arg) {
    if (!learn()) return 0;
    for (int i = 0; i < MAX_FAULTS; ++i) {
        struct fault* f = &faults[i];
        if (atomic_load(&f->armed)) continue;
        memset(f->kind, 0, sizeof f->kind);
        strncpy(f->kind, kind, sizeof f->kind - 1);
        f->nth = nth;
        f->error = error;
        f->threads = threads;
        f->arg = arg;
        f->arming_thread = pthread_self();
        atomic_store(&f->matched, 0);
        atomic_store(&f->armed, 1);
        return i + 1;
    }
    return 0;
}

void fi_disarm(void) {
    for (int i = 0; i < MAX_FAULTS; ++i) atomic_store(&faults[i].armed, 0);
    atomic_store(&fired, 0);
}

/* How many faults fired since the last fi_disarm. */
int fi_fired(void) { return atomic_load(&fired); }

/* How many calls matched fault number (from fi_arm), the failed one included. */
long fi_matched(int number) { return atomic_load(&faults[number - 1].matched); }

/* System calls counted by kind: each wrapper below that is a system call (ppoll counts as poll). */
static const char* const counted_kinds[] = {SYSTEM_CALLS(CALL_NAME)};
#define KINDS (sizeof counted_kinds / sizeof counted_kinds[0])
static atomic_long counts[KINDS];
static atomic_int counting;

void fi_count(int on) {
    if (on) {
        learn();
        for (size_t i = 0; i < KINDS; ++i) atomic_store(&counts[i], 0);
    }
    atomic_store(&counting, on);
}

/* The name of counted kind i, or NULL past the last. */
const char* fi_kind(int i) { return i >= 0 && (size_t)i < KINDS ? counted_kinds[i] : NULL; }

long fi_counted(const char* kind) {
    long total = 0;
    for (size_t i = 0; i < KINDS; ++i)
        if (kind == NULL || strcmp(kind, counted_kinds[i]) == 0) total += atomic_load(&counts[i]);
    return total;
}

static void count(const char* kind, const void* caller) {
    if (!atomic_load_explicit(&counting, memory_order_relaxed) || !worker_thread) return;
    if (!within(&module_code, caller)) return;
    for (size_t i = 0; i < KINDS; ++i)
        if (strcmp(kind, counted_kinds[i]) == 0) atomic_fetch_add(&counts[i], 1);
}

/* The error of the fault that this call meets, or 0. */
static int strike(const char* kind, const void* caller, int allocation, long arg) {
    if (!atomic_load_explicit(&learned, memory_order_relaxed)) return 0;
    if (!allocation) count(kind, caller);
    for (int i = 0; i < MAX_FAULTS; ++i) {
        struct fault* f = &faults[i];
        if (!atomic_load_explicit(&f->armed, memory_order_acquire)) continue;
        if (strcmp(kind, f->kind) != 0) continue;
        if (!within(&module_code, caller) && !(allocation && within(&cxx_code, caller))) continue;
        if (f->threads == ARMING_THREAD && !pthread_equal(pthread_self(), f->arming_thread)) continue;
        if (f->threads == WORKER_THREADS && !worker_thread) continue;
        if (f->arg != -1 && arg != f->arg) continue;
        if (atomic_fetch_add(&f->matched, 1) + 1 != f->nth) continue;
        int expected = 1;
        if (!atomic_compare_exchange_strong(&f->armed, &expected, 0)) continue;
        atomic_fetch_add(&fired, 1);
        return f->error;
    }
    return 0;
}

#define CALLER __builtin_return_address(0)

/* Every call faked here: the system calls, and the thread calls that fail by their result. */
#define FAKED_CALLS(X) \
    SYSTEM_CALLS(X) X(pthread_create) X(pthread_attr_setstacksize) X(pthread_attr_setdetachstate)

#define NEXT(name) static __typeof__(name)* real_##name;
FAKED_CALLS(NEXT)

#define RESOLVE(name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name);
__attribute__((constructor)) static void resolve(void) { FAKED_CALLS(RESOLVE) }

#define FAIL_IF(kind, arg)                                    \
    do {                                                      \
        const int failure = strike(kind, CALLER, 0, (long)(arg)); \
        if (failure != 0) {                                   \
            errno = failure;                                  \
            return -1;                                        \
        }                                                     \
    } while (0)

int socket(int domain, int type, int protocol) {
    FAIL_IF("socket", -1);
    return real_socket(domain, type, protocol);
}

int setsockopt(int fd, int level, int option, const void* value, socklen_t length) {
    FAIL_IF("setsockopt", option);
    return real_setsockopt(fd, level, option, value, length);
}

int getsockopt(int fd, int level, int option, void* value, socklen_t* length) {
    FAIL_IF("getsockopt", option);
    return real_getsockopt(fd, level, option, value, length);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    FAIL_IF("ioctl", request);
    return real_ioctl(fd, request, argument);
}

int fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    FAIL_IF("fcntl", command);
    return real_fcntl(fd, command, argument);
}

int bind(int fd, const struct sockaddr* address, socklen_t length) {
    FAIL_IF("bind", -1);
    return real_bind(fd, address, length);
}

int listen(int fd, int backlog) {
    FAIL_IF("listen", -1);
    return real_listen(fd, backlog);
}

int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
    FAIL_IF("accept4", -1);
    return real_accept4(fd, address, length, flags);
}

int connect(int fd, const struct sockaddr* address, socklen_t length) {
    const int failure = strike("connect", CALLER, 0, -1);
    if (failure == EINTR) {
        /* Interrupted, a connection goes on in the background. */
        const int result = real_connect(fd, address, length);
        if (result < 0 && errno != EINPROGRESS) return result;
    }
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    return real_connect(fd, address, length);
}

/* A wait is told by what it waits for first: the events of its first entry, plus 0x10000 when
 * it waits on more than one. */
#define WAIT_KIND(fds, count) ((count) > 0 ? (long)(fds)[0].events + ((count) > 1 ? 0x10000 : 0) : 0)

int poll(struct pollfd* fds, nfds_t count, int timeout) {
    FAIL_IF("poll", WAIT_KIND(fds, count));
    return real_poll(fds, count, timeout);
}

ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    FAIL_IF("recv", flags);
    return real_recv(fd, buffer, length, flags);
}

ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, struct sockaddr* from, socklen_t* fromLength) {
    FAIL_IF("recvfrom", -1);
    return real_recvfrom(fd, buffer, length, flags, from, fromLength);
}

ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    FAIL_IF("send", -1);
    return real_send(fd, buffer, length, flags);
}

ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const struct sockaddr* to, socklen_t toLength) {
    FAIL_IF("sendto", -1);
    return real_sendto(fd, buffer, length, flags, to, toLength);
}

ssize_t read(int fd, void* buffer, size_t length) {
    FAIL_IF("read", -1);
    return real_read(fd, buffer, length);
}

ssize_t write(int fd, const void* buffer, size_t length) {
    FAIL_IF("write", -1);
    return real_write(fd, buffer, length);
}

int close(int fd) {
    /* Linux releases the descriptor whatever close reports. */
    const int failure = strike("close", CALLER, 0, -1);
    if (failure != 0) {
        real_close(fd);
        errno = failure;
        return -1;
    }
    return real_close(fd);
}

int accept(int fd, struct sockaddr* address, socklen_t* length) {
    FAIL_IF("accept", -1);
    return real_accept(fd, address, length);
}

int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
    FAIL_IF("poll", WAIT_KIND(fds, count));
    return real_ppoll(fds, count, timeout, mask);
}

int shutdown(int fd, int how) {
    FAIL_IF("shutdown", how);
    return real_shutdown(fd, how);
}

int nanosleep(const struct timespec* interval, struct timespec* left) {
    FAIL_IF("nanosleep", -1);
    return real_nanosleep(interval, left);
}

int pthread_attr_setstacksize(pthread_attr_t* attributes, size_t bytes) {
    const int failure = strike("pthread_attr", CALLER, 0, -1);
    if (failure != 0) return failure;
    return real_pthread_attr_setstacksize(attributes, bytes);
}

int pthread_attr_setdetachstate(pthread_attr_t* attributes, int state) {
    const int failure = strike("pthread_attr", CALLER, 0, -1);
    if (failure != 0) return failure;
    return real_pthread_attr_setdetachstate(attributes, state);
}

/* Memory mapped for the Server's requests. */
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    const int failure = strike("mmap", CALLER, 0, -1);
    if (failure != 0) {
        errno = failure;
        return MAP_FAILED;
    }
    return real_mmap(address, length, protection, flags, fd, offset);
}

void* mremap(void* old, size_t oldLength, size_t newLength, int flags, ...) {
    /* The new address, there only with MREMAP_FIXED; passed on as a word either way. */
    va_list args;
    va_start(args, flags);
    void* newAddress = va_arg(args, void*);
    va_end(args);
    const int failure = strike("mremap", CALLER, 0, -1);
    if (failure != 0) {
        errno = failure;
        return MAP_FAILED;
    }
    return real_mremap(old, oldLength, newLength, flags, newAddress);
}

int eventfd(unsigned int initial, int flags) {
    FAIL_IF("eventfd", -1);
    return real_eventfd(initial, flags);
}

/* Threads that the module starts are its workers. */
struct start {
    void* (*routine)(void*);
    void* argument;
};

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);

static void* as_worker(void* opaque) {
    struct start start = *(struct start*)opaque;
    __libc_free(opaque);
    worker_thread = 1;
    return start.routine(start.argument);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
    const void* caller = CALLER;
    const int failure = strike("pthread_create", caller, 0, -1);
    if (failure != 0) return failure;
    if (!learn() || !within(&module_code, caller))
        return real_pthread_create(thread, attributes, routine, argument);
    struct start* start = __libc_malloc(sizeof *start);
    if (start == NULL) return EAGAIN;
    start->routine = routine;
    start->argument = argument;
    const int error = real_pthread_create(thread, attributes, as_worker, start);
    if (error != 0) __libc_free(start);
    return error;
}

/* Allocations: fail as the allocator does when memory runs out. */
void* malloc(size_t size) {
    if (strike("malloc", CALLER, 1, -1)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    if (strike("malloc", CALLER, 1, -1)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) {
    if (strike("malloc", CALLER, 1, -1)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(old, size);
}
