/*
 * Keeps one block of whole pages that grow enlarges, possibly moving it, and release unmaps,
 * leaving an empty buffer that can grow again.
 */
#include "velotrax/server/request_buffer.hpp"

#include <new>

#include "velotrax/common/sys/kernel.hpp"

namespace velotrax {

void RequestBuffer::grow(std::size_t bytes) {
    if (bytes <= size_) return;
    const SysResult page = pageSize();
    if (!page.ok()) throw std::bad_alloc();
    const auto pageBytes = static_cast<std::size_t>(page.value);
    // Rounded up to whole pages: with 4096-byte pages, 65537 becomes 69632.
    const std::size_t rounded = (bytes + pageBytes - 1) / pageBytes * pageBytes;
    // Grown in place where it can be: the pages move rather than being copied.
    void* mapped = data_;
    const SysResult grown = data_ == nullptr ? mapMemory(rounded, mapped) : remapMemory(mapped, size_, rounded);
    // Thrown before data_ or size_ changes, so both still describe the old block.
    if (!grown.ok()) throw std::bad_alloc();
    data_ = static_cast<char*>(mapped);
    size_ = rounded;
}

void RequestBuffer::release() noexcept {
    if (data_ != nullptr) (void)unmapMemory(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace velotrax
