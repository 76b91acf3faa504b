#include "velotrax/client/receive_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace velotrax {

namespace {

// Enough for a burst of transmissions to reuse buffers rather than fault in fresh ones...
constexpr size_t kPoolLimit = 256;
// ...while only the first few stay wholly resident between exchanges, for large replies, and
// the rest keep at most this much.
constexpr size_t kWhollyResident = 16;
constexpr size_t kKeepResident = 64 * 1024;

struct Pool {
    std::mutex mutex;
    std::vector<void*> free;
};

Pool& pool() {
    // Never destroyed: detached transmit threads may still return buffers while the process exits.
    static Pool* const instance = new Pool;
    return *instance;
}

}  // namespace

ReceiveBuffer::ReceiveBuffer() : data_(nullptr) {
    {
        Pool& p = pool();
        std::lock_guard lock(p.mutex);
        if (!p.free.empty()) {
            data_ = static_cast<std::uint8_t*>(p.free.back());
            p.free.pop_back();
            return;
        }
    }
    void* fresh = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(fresh);
}

ReceiveBuffer::~ReceiveBuffer() {
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    const size_t pooled = p.free.size();
    lock.unlock();
    if (pooled >= kPoolLimit) {
        ::munmap(data_, kSize);
        return;
    }
    // Clearing by hand costs far less than faulting pages in afresh. Pages given back to the
    // kernel come back zero-filled.
    const size_t keep = pooled < kWhollyResident ? kSize : kKeepResident;
    std::memset(data_, 0, std::min(dirty_, keep));
    if (dirty_ > keep && ::madvise(data_ + keep, kSize - keep, MADV_DONTNEED) != 0) {
        ::munmap(data_, kSize);
        return;
    }
    lock.lock();
    if (p.free.size() < kPoolLimit) {  // others may have filled the pool meanwhile
        p.free.push_back(data_);
        return;
    }
    lock.unlock();
    ::munmap(data_, kSize);
}

}  // namespace velotrax
