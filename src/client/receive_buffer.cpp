#include "velotrax/client/receive_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace velotrax {

namespace {

constexpr size_t kPoolLimit = 32;
// Below this, clearing by hand is cheaper than giving the pages back.
constexpr size_t kClearLimit = 64 * 1024;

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
    if (dirty_ <= kClearLimit) {
        std::memset(data_, 0, dirty_);
    } else {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t length = (dirty_ + page - 1) / page * page;
        if (::madvise(data_, length, MADV_DONTNEED) != 0) {
            ::munmap(data_, kSize);
            return;
        }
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
