#pragma once
// The memory that the Server's worker reads requests into. It is mapped on its own rather than
// taken from malloc: freeing a large block raises glibc's threshold for mapping the next ones, so
// the blocks of a later large request came from the heap and stayed resident for the server's
// life. A mapping goes back to the system the moment it is released.
#include <cstddef>

namespace velotrax {

class RequestBuffer {
public:
    RequestBuffer() = default;
    ~RequestBuffer() { release(); }
    RequestBuffer(const RequestBuffer&) = delete;
    RequestBuffer& operator=(const RequestBuffer&) = delete;

    char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

    // Grows to at least bytes (rounded up to whole pages), keeping the contents; new bytes read
    // as zero. Raises std::bad_alloc, and keeps what it had, when the system has no memory.
    void grow(std::size_t bytes);
    // Gives the whole mapping back.
    void release() noexcept;

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace velotrax
