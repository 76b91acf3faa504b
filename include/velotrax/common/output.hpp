#pragma once
// The module's only output: whole lines on standard output (descriptor 1).
#include <string>

namespace velotrax {

// Writes text and a line end, whole and in order with the module's other lines, retrying a write
// that a signal interrupted or that took only part of the line. Never raises.
void writeLine(const std::string& text);

}  // namespace velotrax
