#pragma once
// The route that carries caught failures to errorCallback, or to standard output.
#include <exception>

#include "velotrax/common/python/types.hpp"

namespace velotrax {

// Delivers prefix + what() to errorCallback, or as one line on standard output when the slot is
// empty. For worker threads: whatever errorCallback raises goes to sys.unraisablehook, and
// nothing is delivered once the interpreter is exiting.
void reportFromWorker(const ErrorCallback& errorCallback, const char* prefix, const std::exception& error);

// The same route for a Python thread that holds the interpreter lock: a failure raised by
// errorCallback propagates to the caller.
void reportFromCaller(const ErrorCallback& errorCallback, const char* prefix, const std::exception& error);

}  // namespace velotrax
