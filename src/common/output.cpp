#include "velotrax/common/output.hpp"

#include <iostream>

namespace velotrax {

void writeLine(const std::string& text) { std::cout << text + '\n' << std::flush; }

}  // namespace velotrax
