#pragma once
// The zero-filled 1 MiB buffer each exchange receives into.
#include <cstddef>
#include <cstdint>

namespace velotrax {

// Buffers come from a pool, and a returned buffer is made zero again over the part that a reply
// used: no exchange pays for faulting in a fresh megabyte or for clearing all of it.
class ReceiveBuffer {
public:
    static constexpr size_t kSize = 1 << 20;

    ReceiveBuffer();   // raises std::bad_alloc when no memory can be mapped
    ~ReceiveBuffer();  // back to the pool, zero-filled
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

    std::uint8_t* data() const { return data_; }
    static constexpr size_t size() { return kSize; }
    // Records that the first bytes bytes were written.
    void used(size_t bytes) {
        if (bytes > dirty_) dirty_ = bytes;
    }

private:
    std::uint8_t* data_;
    size_t dirty_ = 0;
};

}  // namespace velotrax
