#include "velotrax/common/python/report.hpp"

#include <string>

#include "velotrax/common/python/interpreter.hpp"
#include "velotrax/common/python/output.hpp"
#include "velotrax/common/python/slots.hpp"

namespace velotrax {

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
