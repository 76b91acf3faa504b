/* What the preload libraries share: the system calls they stand in for, and where the module's
 * code lies, so that a wrapper can tell the module's own calls from everyone else's.
 *
 * Included by tests/faultinject.c and bench/native/syscount.c, which add their own calls to the
 * list. The includer defines _GNU_SOURCE first.
 */
#ifndef VELOTRAX_CALLS_H
#define VELOTRAX_CALLS_H

#include <link.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>

/* The system calls the module makes, each wrapped by name. */
#define SYSTEM_CALLS(X)                                                                           \
    X(accept) X(accept4) X(bind) X(close) X(connect) X(eventfd) X(fcntl) X(getsockopt) X(ioctl)  \
    X(listen) X(mmap) X(mremap) X(nanosleep) X(poll) X(ppoll) X(read) X(recv) X(recvfrom)         \
    X(send) X(sendto) X(setsockopt) X(shutdown) X(socket) X(write)

#define CALL_ENUM(name) CALL_##name,
#define CALL_NAME(name) #name,

struct range {
    uintptr_t lo, hi;
};
#define MAX_RANGES 16
struct ranges {
    struct range at[MAX_RANGES];
    int count;
};

/* The executable segments of the module (an object whose file name starts with "velotrax") and
 * of libstdc++, whose operator new allocates for the module; learned once the module is loaded. */
static struct ranges module_code, cxx_code;
static atomic_int learned;
static pthread_mutex_t learning = PTHREAD_MUTEX_INITIALIZER;

static inline int collect_code(struct dl_phdr_info* info, size_t size, void* unused) {
    (void)size;
    (void)unused;
    const char* name = info->dlpi_name ? info->dlpi_name : "";
    const char* base = strrchr(name, '/');
    base = base ? base + 1 : name;
    struct ranges* ranges;
    if (strncmp(base, "velotrax", 8) == 0)
        ranges = &module_code;
    else if (strncmp(base, "libstdc++", 9) == 0)
        ranges = &cxx_code;
    else
        return 0;
    for (int i = 0; i < info->dlpi_phnum && ranges->count < MAX_RANGES; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD || !(ph->p_flags & PF_X)) continue;
        ranges->at[ranges->count].lo = info->dlpi_addr + ph->p_vaddr;
        ranges->at[ranges->count].hi = info->dlpi_addr + ph->p_vaddr + ph->p_memsz;
        ++ranges->count;
    }
    return 0;
}

/* Whether the module is loaded and its code known; looks again until it is. */
static inline int learn(void) {
    if (atomic_load_explicit(&learned, memory_order_acquire)) return 1;
    pthread_mutex_lock(&learning);
    if (!atomic_load(&learned)) {
        module_code.count = cxx_code.count = 0;
        dl_iterate_phdr(collect_code, NULL);
        if (module_code.count != 0) atomic_store_explicit(&learned, 1, memory_order_release);
    }
    pthread_mutex_unlock(&learning);
    return atomic_load(&learned);
}

static inline int within(const struct ranges* ranges, const void* address) {
    const uintptr_t at = (uintptr_t)address;
    for (int i = 0; i < ranges->count; ++i)
        if (at >= ranges->at[i].lo && at < ranges->at[i].hi) return 1;
    return 0;
}

#endif
