#include "velotrax/server/request_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace velotrax {

void RequestBuffer::grow(std::size_t bytes) {
    if (bytes <= size_) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t rounded = (bytes + page - 1) / page * page;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not see mremap: pages it moves keep the history of the old address,
    // and two workers' buffers would seem to race. Its builds map afresh and copy.
    void* const mapped = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    if (data_ != nullptr) {
        std::memcpy(mapped, data_, size_);
        ::munmap(data_, size_);
    }
#else
    // mremap moves the pages instead of copying them.
    void* const mapped = data_ == nullptr
                             ? ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, size_, rounded, MREMAP_MAYMOVE);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
#endif
    data_ = static_cast<char*>(mapped);
    size_ = rounded;
}

void RequestBuffer::release() noexcept {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace velotrax
