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
// ...while each keeps at most this much of its memory resident between exchanges.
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
    // The start of the buffer is cleared by hand, which costs less than faulting its pages in
    // afresh; pages beyond it go back to the kernel, which hands them out zero-filled again.
    std::memset(data_, 0, std::min(dirty_, kKeepResident));
    if (dirty_ > kKeepResident && ::madvise(data_ + kKeepResident, kSize - kKeepResident, MADV_DONTNEED) != 0) {
        ::munmap(data_, kSize);
        return;
    }
    {
        Pool& p = pool();
        std::lock_guard lock(p.mutex);
        if (p.free.size() < kPoolLimit) {
            p.free.push_back(data_);
            return;
        }
    }
    ::munmap(data_, kSize);
}

}  // namespace velotrax
