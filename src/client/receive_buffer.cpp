#include "velotrax/client/receive_buffer.hpp"

#include <sys/mman.h>

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace velotrax {

namespace {

constexpr size_t kPoolLimit = 16;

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
    // Clearing even the whole megabyte by hand costs less than faulting its pages in afresh.
    std::memset(data_, 0, dirty_);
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
