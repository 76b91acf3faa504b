#pragma once
// The module's only output: whole lines on standard output.
#include <string>

namespace velotrax {

// Writes text and a line end in one insertion, so that lines from several threads never
// interleave, and flushes.
void writeLine(const std::string& text);

}  // namespace velotrax
