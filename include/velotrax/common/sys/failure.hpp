#pragma once
// A failed system call as its caller reports it: "<context> : <strerror(errno)>", each context
// the call site's own.
#include <stdexcept>
#include <string>

#include "velotrax/common/sys/kernel.hpp"

namespace velotrax {

// std::runtime_error("<context> : <strerror(error)>").
std::runtime_error systemError(const std::string& context, int error);

// Raises systemError(context, error).
[[noreturn]] void throwSystemError(const std::string& context, int error);

// How a call site takes what the kernel layer returned: the value, or raises
// systemError(context, its errno) when the call failed.
inline long check(SysResult result, const char* context) {
    if (!result.ok()) [[unlikely]]
        throwSystemError(context, result.error());
    return result.value;
}

}  // namespace velotrax
