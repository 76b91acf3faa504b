#include "velotrax/common/errors.hpp"

#include <cstring>
#include <stdexcept>

#include "velotrax/common/interpreter.hpp"
#include "velotrax/common/output.hpp"
#include "velotrax/common/slots.hpp"

namespace velotrax {

std::runtime_error systemError(const std::string& context, int error) {
    char buffer[256];
    // The GNU strerror_r is thread-safe and returns the text (not always in buffer).
    const char* description = ::strerror_r(error, buffer, sizeof buffer);
    return std::runtime_error(context + " : " + description);
}

void throwSystemError(const std::string& context, int error) { throw systemError(context, error); }

void reportFromWorker(const ErrorCallback& errorCallback, const char* prefix, const std::exception& error) {
    // After exit has begun nobody can hear the report, and reading a Python error's text would
    // need the interpreter.
    if (interpreterExiting()) return;
    const std::string report = prefix + std::string(error.what());
    bool delivered = false;
    callContained("velotrax errorCallback", [&] {
        if (!errorCallback) return;
        delivered = true;
        errorCallback(report);
    });
    if (!delivered && !interpreterExiting()) writeLine(report);
}

void reportFromCaller(const ErrorCallback& errorCallback, const char* prefix, const std::exception& error) {
    const std::string report = prefix + std::string(error.what());
    if (errorCallback)
        errorCallback(report);
    else
        writeLine(report);
}

}  // namespace velotrax
