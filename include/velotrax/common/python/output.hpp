#pragma once
// The module's only output: whole lines on standard output (descriptor 1).
#include <string>

namespace velotrax {

// Writes text and a line end, whole and in order with the module's other lines, retrying a write
// that a signal interrupted or that took only part of the line, and waiting for room as long as
// the reader takes, without the interpreter lock. Never raises.
void writeLine(const std::string& text);

// In a child made by fork(): the output lock afresh.
void resetOutputAfterFork() noexcept;

}  // namespace velotrax
