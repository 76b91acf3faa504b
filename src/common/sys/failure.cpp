#include "velotrax/common/sys/failure.hpp"

#include <cstring>

namespace velotrax {

std::runtime_error systemError(const std::string& context, int error) {
    char buffer[256];
    // The GNU strerror_r is thread-safe and returns the text (not always in buffer).
    const char* description = ::strerror_r(error, buffer, sizeof buffer);
    return std::runtime_error(context + " : " + description);
}

void throwSystemError(const std::string& context, int error) { throw systemError(context, error); }

}  // namespace velotrax
