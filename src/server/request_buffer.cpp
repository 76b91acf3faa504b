#include "velotrax/server/request_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace velotrax {

void RequestBuffer::grow(std::size_t bytes) {
    if (bytes <= size_) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t rounded = (bytes + page - 1) / page * page;
    // mremap moves the pages instead of copying them.
    void* const mapped = data_ == nullptr
                             ? ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, size_, rounded, MREMAP_MAYMOVE);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(mapped);
    size_ = rounded;
}

void RequestBuffer::release() noexcept {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace velotrax
