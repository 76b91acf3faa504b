#pragma once
// Failure texts and the error route that carries caught failures to errorCallback.
#include <exception>
#include <stdexcept>
#include <string>

#include "velotrax/common/kernel.hpp"
#include "velotrax/common/types.hpp"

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

// Raised on a worker instead of calling into Python once the interpreter has begun to exit.
class InterpreterExiting : public std::exception {
public:
    const char* what() const noexcept override { return "interpreter is exiting"; }
};

// Delivers prefix + what() to errorCallback, or as one line on standard output when the slot is
// empty. For worker threads: whatever errorCallback raises goes to sys.unraisablehook, and
// nothing is delivered once the interpreter is exiting.
void reportFromWorker(const ErrorCallback& errorCallback, const char* prefix, const std::exception& error);

// The same route for a Python thread that holds the interpreter lock: a failure raised by
// errorCallback propagates to the caller.
void reportFromCaller(const ErrorCallback& errorCallback, const char* prefix, const std::exception& error);

}  // namespace velotrax
